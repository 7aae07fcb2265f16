#include "fakes/fake_dhan_auth.h"

#include "base/totp.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace velmora::fakes {
namespace {

std::string base64url(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(buffer >> bits) & 63];
    }
  }
  if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 63];
  return out;
}

std::string escape_attr(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"')
      out += "&quot;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '&')
      out += "&amp;";
    else
      out += c;
  }
  return out;
}

std::string page(const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Dhan</title></head><body>" + body +
         "</body></html>";
}

std::string hidden_consent(const std::string& consent) {
  return "<input type=\"hidden\" name=\"consentAppId\" value=\"" + escape_attr(consent) + "\">";
}

std::string mobile_page(const std::string& consent) {
  return page(
      "<h2>Login to Dhan</h2><p>Enter your mobile number to continue</p>"
      "<form method=\"post\" action=\"/login/mobile\">" +
      hidden_consent(consent) +
      "<input type=\"tel\" name=\"mobileNumber\" placeholder=\"Mobile number\" autocomplete=\"tel\">"
      "<button type=\"submit\">Proceed</button></form>");
}

std::string totp_page(const std::string& consent, bool autosubmit, const std::string& notice) {
  std::string boxes;
  for (int i = 0; i < 6; ++i)
    boxes += "<input class=\"box\" autocomplete=\"one-time-code\" inputmode=\"numeric\" maxlength=\"1\" size=\"1\">";
  return page("<h2>Verify with TOTP</h2><p>Type the 6-digit code from your authenticator app</p>" + notice +
              "<form id=\"f\" method=\"post\" action=\"/login/totp\">" + hidden_consent(consent) +
              "<input type=\"hidden\" name=\"code\" id=\"code\"><div>" + boxes +
              "</div><button type=\"submit\">Verify</button></form><script>"
              "const autosubmit=" +
              (autosubmit ? "true" : "false") +
              ";"
              "const boxes=[...document.querySelectorAll('input.box')];"
              "const form=document.getElementById('f');"
              "function gather(){document.getElementById('code').value=boxes.map(b=>b.value).join('');}"
              "boxes.forEach((b,i)=>{"
              " b.addEventListener('input',()=>{"
              "  if(b.value.length>1)b.value=b.value.slice(-1);"
              "  if(b.value&&i<5)boxes[i+1].focus();"
              "  gather();"
              "  if(autosubmit&&boxes.every(x=>x.value.length===1))setTimeout(()=>form.submit(),150);"
              " });"
              " b.addEventListener('keydown',e=>{"
              "  if(e.key==='Backspace'&&!b.value&&i>0){boxes[i-1].focus();boxes[i-1].value='';e.preventDefault();}"
              " });"
              "});"
              "form.addEventListener('submit',gather);"
              "</script>");
}

std::string pin_page(const std::string& consent, const std::string& notice) {
  return page("<h2>Enter PIN</h2><p>Type the PIN for your account</p>" + notice +
              "<form method=\"post\" action=\"/login/pin\">" + hidden_consent(consent) +
              "<input type=\"password\" name=\"pin\" id=\"pin\" maxlength=\"6\">"
              "<button id=\"pinconfirm\" type=\"submit\">Continue</button> <a href=\"#\">Forgot PIN?</a></form>");
}

std::string authorize_page(const std::string& consent) {
  return page(
      "<h2>Allow access</h2><p>The Velmora test app asks to trade on your account.</p>"
      "<button type=\"button\" onclick=\"location.href='/login/authorize?consentAppId=" +
      escape_attr(consent) + "'\">Authorize</button>");
}

}  // namespace

FakeDhanAuth::FakeDhanAuth() : FakeDhanAuth(Account{}) {}

FakeDhanAuth::FakeDhanAuth(Account account) : account_(std::move(account)) {
  now_ = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  install_routes();
}

FakeDhanAuth::~FakeDhanAuth() { server_.stop(); }

void FakeDhanAuth::start() { server_.start(); }

void FakeDhanAuth::set_clock(std::function<double()> now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}
void FakeDhanAuth::set_code_check(CodeCheck check) {
  std::lock_guard lock(mutex_);
  check_ = check;
}
void FakeDhanAuth::set_consent_throttled(bool on) {
  std::lock_guard lock(mutex_);
  consent_throttled_ = on;
}
void FakeDhanAuth::set_page_throttled(bool on) {
  std::lock_guard lock(mutex_);
  page_throttled_ = on;
}
void FakeDhanAuth::set_autosubmit(bool on) {
  std::lock_guard lock(mutex_);
  autosubmit_ = on;
}
void FakeDhanAuth::set_redirect(std::string url) {
  std::lock_guard lock(mutex_);
  redirect_ = std::move(url);
}

std::string FakeDhanAuth::make_jwt(const std::string& payload_json) {
  return base64url(R"({"alg":"HS512","typ":"JWT"})") + "." + base64url(payload_json) + "." + base64url("sig");
}

std::string FakeDhanAuth::access_token() const {
  return make_jwt(R"({"iss":"dhan","partnerId":"","exp":1999999999,"tokenConsumerType":"APP","dhanClientId":")" +
                  account_.client_id + "\"}");
}

int FakeDhanAuth::generate_calls() const {
  std::lock_guard lock(mutex_);
  return generate_calls_;
}
int FakeDhanAuth::consume_calls() const {
  std::lock_guard lock(mutex_);
  return consume_calls_;
}
std::vector<std::string> FakeDhanAuth::codes_received() const {
  std::lock_guard lock(mutex_);
  return codes_;
}
std::vector<std::string> FakeDhanAuth::pins_received() const {
  std::lock_guard lock(mutex_);
  return pins_;
}
std::vector<std::string> FakeDhanAuth::pages() const {
  std::lock_guard lock(mutex_);
  return pages_;
}

bool FakeDhanAuth::code_ok(const std::string& code) const {
  if (check_ == CodeCheck::refuse_all) return false;
  double now = now_();
  // The current window or the one just ended, as authenticator servers allow.
  for (double t : {now, now - base::STEP_S})
    if (base::totp_code(account_.totp_key, t) == code) return true;
  return false;
}

void FakeDhanAuth::install_routes() {
  auto& s = server_.server();
  auto html = [this](httplib::Response& res, const std::string& name, std::string body) {
    {
      std::lock_guard lock(mutex_);
      pages_.push_back(name);
    }
    res.set_content(std::move(body), "text/html; charset=utf-8");
  };
  auto json_reply = [](httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  };

  s.Post("/app/generate-consent", [this, json_reply](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ++generate_calls_;
    if (consent_throttled_)
      return json_reply(res, 400,
                        {{"errorType", "Consent"},
                         {"errorCode", "CONSENT_LIMIT_EXCEED"},
                         {"errorMessage", "Consent limit exceeded"}});
    if (req.get_header_value("app_id") != account_.app_id || req.get_header_value("app_secret") != account_.app_secret)
      return json_reply(
          res, 400,
          {{"errorType", "Authentication"}, {"errorCode", "DH-901"}, {"errorMessage", "Invalid app_id or app_secret"}});
    if (req.get_param_value("client_id") != account_.client_id)
      return json_reply(res, 400, {{"status", "failure"}, {"message", "Client id does not match the app"}});
    json_reply(res, 200,
               {{"consentAppId", "consent-" + std::to_string(++consent_seq_)},
                {"consentAppStatus", "GENERATED"},
                {"status", "success"}});
  });

  s.Get("/app/consumeApp-consent", [this, json_reply](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ++consume_calls_;
    if (req.get_header_value("app_id") != account_.app_id || req.get_header_value("app_secret") != account_.app_secret)
      return json_reply(res, 400, {{"errorCode", "DH-901"}, {"errorMessage", "Invalid app_id or app_secret"}});
    std::string token_id = req.get_param_value("tokenId");
    auto it = std::find(issued_token_ids_.begin(), issued_token_ids_.end(), token_id);
    if (token_id.empty() || it == issued_token_ids_.end())
      return json_reply(res, 400, {{"errorCode", "DH-905"}, {"errorMessage", "Invalid or used tokenId"}});
    issued_token_ids_.erase(it);  // one use
    json_reply(res, 200,
               {{"dhanClientId", account_.client_id},
                {"dhanClientName", "TEST USER"},
                {"accessToken", access_token()},
                {"expiryTime", "2026-12-15T09:00:00.000"}});
  });

  s.Get("/login/consentApp-login", [html](const httplib::Request& req, httplib::Response& res) {
    html(res, "mobile", mobile_page(req.get_param_value("consentAppId")));
  });

  s.Post("/login/mobile", [this, html](const httplib::Request& req, httplib::Response& res) {
    std::string consent = req.get_param_value("consentAppId");
    bool throttled, autosubmit;
    {
      std::lock_guard lock(mutex_);
      throttled = page_throttled_;
      autosubmit = autosubmit_;
    }
    if (throttled)
      return html(res, "throttle",
                  page("<h2>Login to Dhan</h2><p>Too many requests. Please try again after 5 minutes.</p>"));
    if (req.get_param_value("mobileNumber") != account_.mobile) return html(res, "mobile", mobile_page(consent));
    html(res, "totp", totp_page(consent, autosubmit, ""));
  });

  s.Post("/login/totp", [this, html](const httplib::Request& req, httplib::Response& res) {
    std::string consent = req.get_param_value("consentAppId");
    std::string code = req.get_param_value("code");
    bool ok, autosubmit;
    {
      std::lock_guard lock(mutex_);
      codes_.push_back(code);
      ok = code_ok(code);
      autosubmit = autosubmit_;
    }
    if (!ok)
      return html(res, "totp-invalid",
                  totp_page(consent, autosubmit, "<p class=\"err\">Invalid TOTP. Check the code and retry.</p>"));
    html(res, "pin", pin_page(consent, ""));
  });

  s.Post("/login/pin", [this, html](const httplib::Request& req, httplib::Response& res) {
    std::string consent = req.get_param_value("consentAppId");
    std::string pin = req.get_param_value("pin");
    {
      std::lock_guard lock(mutex_);
      pins_.push_back(pin);
    }
    if (pin != account_.pin) return html(res, "pin-wrong", pin_page(consent, "<p>Incorrect PIN entered.</p>"));
    html(res, "authorize", authorize_page(consent));
  });

  s.Get("/login/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    std::string target;
    {
      std::lock_guard lock(mutex_);
      std::string token_id =
          "tid-" + req.get_param_value("consentAppId") + "-" + std::to_string(issued_token_ids_.size() + 1);
      issued_token_ids_.push_back(token_id);
      pages_.push_back("redirect");
      std::string base = redirect_.empty() ? server_.origin() + "/brokers/oauth/callback" : redirect_;
      target = base + (base.find('?') == std::string::npos ? "?" : "&") + "tokenId=" + token_id + "&state=ok";
    }
    res.set_redirect(target);
  });

  s.Get("/brokers/oauth/callback", [html](const httplib::Request&, httplib::Response& res) {
    html(res, "callback", page("<p>Done. This window can be closed.</p>"));
  });
}

}  // namespace velmora::fakes
