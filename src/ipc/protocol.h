#pragma once
// The daemon protocol: one request and one response per exchange between a
// client (zavelctl, or a second zavelscan handing off) and the daemon. Pure
// code, no threads or I/O; each message travels as one frame of the local
// socket transport (ipc/transport.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "giis/card.h"

namespace orvel::ipc {

// The only protocol version either side accepts, written into every message as "v".
inline constexpr int kProtocolVersion = 1;

// Longest "req_id" a request may carry, and longest error text that quotes
// input back; both keep every reply far below the frame limit.
inline constexpr std::size_t kMaxReqIdBytes = 256;
inline constexpr std::size_t kMaxQuotedErrorBytes = 256;

// Request commands, in wire order.
enum class Command : int { scan, ping, cancel, shutdown_for_update, foreground };

// Response statuses; error is last and the default.
enum class Status : int { ok, cancelled, timeout, busy, giis_partial, camera_error, updating, error };

// Daemon states; starting is first and the default.
enum class DaemonState : int { starting, warming, ready, scanning, busy, updating, camera_error };

// One request.
struct Request {
    int v = kProtocolVersion;
    Command cmd = Command::ping;
    int timeout_ms = 30000;        // scan only
    bool auto_confirm = false;     // scan only
    bool giis = true;              // scan only: ask for the registry card
    std::string req_id;            // chosen by the client, echoed in the response
    std::optional<std::string> file;  // scan only: a video or image file instead of a camera
};

// One response. `has_giis` says a card is attached ("giis", "giis_ok");
// `has_handshake` says the handshake block ("min_v" ...) is present.
struct Response {
    int v = kProtocolVersion;
    std::string req_id;
    Status status = Status::error;
    DaemonState daemon_state = DaemonState::starting;
    std::string uin;
    bool giis_ok = false;
    bool has_giis = false;
    giis::GIISInfo giis;
    std::string error;
    bool has_handshake = false;
    int min_v = 1;
    int max_v = 1;
    uint32_t session_id = 0;
    uint64_t pid = 0;
};

// Outcome of a parse or of the version check; `error` is empty when ok.
struct ParseResult {
    bool ok = false;
    std::string error;
};

// Wire names; a value outside the enumeration gives "ping", "error", "starting".
std::string to_string(Command c);
std::string to_string(Status s);
std::string to_string(DaemonState s);

// Exact, case-sensitive inverse of to_string; anything else gives no value.
std::optional<Command> commandFromString(std::string_view s);
std::optional<Status> statusFromString(std::string_view s);
std::optional<DaemonState> daemonStateFromString(std::string_view s);

// zavelctl's exit code for a status (1 for error and anything unknown).
int exitCodeFor(Status s);

// One compact JSON text with sorted keys. Never throws: text that is not valid
// UTF-8 is written with U+FFFD in place of the bad bytes.
std::string encodeRequest(const Request& r);
std::string encodeResponse(const Response& r);

// Decode one message. On failure only the error text is meaningful. A present
// key of a type its field cannot take (a non-string "req_id", a non-boolean
// "auto_confirm", ...) throws the JSON library's type error.
ParseResult parseRequest(std::string_view text, Request& out);
ParseResult parseResponse(std::string_view text, Response& out);

// The version check of both parsers: no "v" passes, a non-integer "v" or one
// other than kProtocolVersion fails.
ParseResult checkProtocolVersion(const nlohmann::json& object);

// `text` cut to at most `maxBytes` without splitting a UTF-8 sequence.
std::string cutUtf8(std::string text, std::size_t maxBytes);

}  // namespace orvel::ipc
