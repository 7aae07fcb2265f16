/*
 * Reads one text frame into a packet and builds the socket's address, keeping no state between
 * calls. A frame is read from the left: the Engine.IO digit, then for messages the Socket.IO
 * digit, then an optional acknowledgement id and the JSON payload.
 */
#include "legacy/feeds/socket_io.h"

namespace velmora::legacy::fxp {

SocketIoPacket read_socket_io(std::string_view frame) {
  using Kind = SocketIoPacket::Kind;
  SocketIoPacket p;
  if (frame.size() > SOCKET_IO_MAX_FRAME) {
    p.kind = Kind::refused;
    return p;
  }
  if (frame.empty()) return p;
  switch (frame[0]) {
    case '0':
      p.kind = Kind::open;
      return p;
    case '1':
      p.kind = Kind::close;
      return p;
    case '2':
      p.kind = Kind::ping;
      return p;
    case '4':
      break;
    default:
      return p;
  }
  // Both digits must be present before frame[1] is read below; a lone "4" stays `other`.
  if (frame.size() < 2) return p;
  std::string_view body = frame.substr(2);
  // A namespace other than the default one ("/name,") is not ours.
  if (!body.empty() && body[0] == '/') return p;
  // An acknowledgement id may sit before the payload.
  while (!body.empty() && body[0] >= '0' && body[0] <= '9') body.remove_prefix(1);
  switch (frame[1]) {
    case '0':
      p.kind = Kind::connected;
      return p;
    case '1':
      p.kind = Kind::disconnected;
      return p;
    case '4':
      p.kind = Kind::connect_error;
      p.data = nlohmann::json::parse(body, nullptr, false);
      if (p.data.is_discarded()) p.data = nullptr;
      return p;
    case '2': {
      auto args = nlohmann::json::parse(body, nullptr, false);
      // The kind becomes `event` only after this test, so a payload that is not an array headed by
      // a name stays `other`. For 4217["x",5] the id 17 is skipped, name is x and data is 5.
      if (!args.is_array() || args.empty() || !args[0].is_string()) return p;
      p.kind = Kind::event;
      p.name = args[0].get<std::string>();
      if (args.size() > 1) p.data = std::move(args[1]);
      return p;
    }
    default:
      return p;
  }
}

std::string socket_io_address(std::string_view origin, std::string_view path, std::string_view query) {
  std::string url;
  if (origin.rfind("https://", 0) == 0)
    url = "wss://" + std::string(origin.substr(8));
  else if (origin.rfind("http://", 0) == 0)
    url = "ws://" + std::string(origin.substr(7));
  else
    url = std::string(origin);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += std::string(path);
  // The path ends in exactly one added slash before the query: origin h, path /p and query q=1
  // give h/p/?q=1&EIO=4&transport=websocket.
  if (url.empty() || url.back() != '/') url += '/';
  url += "?";
  if (!query.empty()) url += std::string(query) + "&";
  url += "EIO=4&transport=websocket";
  return url;
}

}  // namespace velmora::legacy::fxp
