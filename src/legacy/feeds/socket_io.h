#pragma once

// The little of Socket.IO (Engine.IO 4, websocket transport only, default namespace) the IIFL feed
// needs: the socket's address, and the reading of one text frame. Frames over 1 MB are refused
// unread.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::legacy::fxp {

inline constexpr std::size_t SOCKET_IO_MAX_FRAME = 1 << 20;
inline constexpr const char* SOCKET_IO_CONNECT = "40";  // join the default namespace
inline constexpr const char* SOCKET_IO_PONG = "3";

struct SocketIoPacket {
  enum class Kind {
    open,           // Engine.IO open: the client joins the namespace next
    close,          // Engine.IO close
    ping,           // answered with a pong
    connected,      // the namespace was joined
    disconnected,   // the server left the namespace
    event,          // name and data
    connect_error,  // the server refused the namespace
    refused,        // over SOCKET_IO_MAX_FRAME
    other,
  };
  Kind kind = Kind::other;
  std::string name;
  nlohmann::json data;  // the event's first argument; null when none
};

// Never throws: anything unreadable is `other`.
SocketIoPacket read_socket_io(std::string_view frame);

// The websocket address of a Socket.IO server: the origin's scheme turned to ws or wss, the server's
// path, its query and the transport's own parameters.
std::string socket_io_address(std::string_view origin, std::string_view path, std::string_view query);

}  // namespace velmora::legacy::fxp
