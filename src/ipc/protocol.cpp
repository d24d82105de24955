#include "ipc/protocol.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace orvel::ipc {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 5> kCommandNames = {"scan", "ping", "cancel", "shutdown-for-update",
                                                           "foreground"};
constexpr std::array<std::string_view, 8> kStatusNames = {"ok",           "cancelled",    "timeout",  "busy",
                                                          "giis_partial", "camera_error", "updating", "error"};
constexpr std::array<std::string_view, 7> kStateNames = {"starting", "warming",  "ready",       "scanning",
                                                         "busy",     "updating", "camera_error"};

template <class E, std::size_t N>
std::string nameOf(E e, const std::array<std::string_view, N>& names, E fallback) {
    auto i = static_cast<std::size_t>(static_cast<int>(e));
    if (static_cast<int>(e) < 0 || i >= N) i = static_cast<std::size_t>(static_cast<int>(fallback));
    return std::string(names[i]);
}

template <class E, std::size_t N>
std::optional<E> valueOf(std::string_view s, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == s) return static_cast<E>(i);
    return std::nullopt;
}

ParseResult fail(std::string text) { return {false, std::move(text)}; }

// Messages are never dumped with a throwing handler: a card text scraped from a
// web page may hold bytes that are not UTF-8.
std::string dumpCompact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A JSON number as it was sent, for error texts.
std::string numberAsSent(const json& j) { return dumpCompact(j); }

// Reads a JSON number into [lo, hi] without undefined conversions. A number
// with a fraction is truncated toward zero, as the JSON library's own
// conversion does. No value when it lies outside; a non-number throws the
// library's type error.
std::optional<int64_t> boundedInteger(const json& j, int64_t lo, uint64_t hi) {
    if (j.is_number_unsigned()) {
        uint64_t u = j.get<uint64_t>();
        if (u > hi) return std::nullopt;
        if (lo > 0 && u < static_cast<uint64_t>(lo)) return std::nullopt;
        return static_cast<int64_t>(u);  // hi never exceeds INT64_MAX for callers that need int64
    }
    if (j.is_number_integer()) {
        int64_t s = j.get<int64_t>();
        if (s < lo || (s >= 0 && static_cast<uint64_t>(s) > hi)) return std::nullopt;
        return s;
    }
    if (j.is_number_float()) {
        double d = std::trunc(j.get<double>());
        if (!(d >= static_cast<double>(lo)) || !(d <= static_cast<double>(hi))) return std::nullopt;
        // 2^63 and above do not fit the int64 result even when hi allows them.
        if (d >= 9223372036854775808.0) return std::nullopt;
        return static_cast<int64_t>(d);
    }
    // A boolean reads as 0 or 1, as in the library; anything else throws its type error.
    int64_t b = j.get<int64_t>();
    if (b < lo || static_cast<uint64_t>(b) > hi) return std::nullopt;
    return b;
}

// Reads an unsigned 64-bit field exactly (floats within range are truncated).
std::optional<uint64_t> boundedUnsigned64(const json& j) {
    if (j.is_number_unsigned()) return j.get<uint64_t>();
    if (j.is_number_integer()) {
        int64_t s = j.get<int64_t>();
        if (s < 0) return std::nullopt;
        return static_cast<uint64_t>(s);
    }
    if (j.is_number_float()) {
        double d = std::trunc(j.get<double>());
        if (!(d >= 0.0) || !(d < 18446744073709551616.0)) return std::nullopt;
        return static_cast<uint64_t>(d);
    }
    return j.get<uint64_t>();  // a boolean reads as 0 or 1; anything else throws
}

// A "timeout_ms" number truncated toward zero and clamped to [0, 2^31]: 0 for
// anything below 1, 2^31 for anything past int. A non-number throws the
// library's type error.
int64_t clampTimeout(const json& j) {
    constexpr int64_t kPast = int64_t{std::numeric_limits<int>::max()} + 1;
    if (j.is_number_unsigned()) return std::min<uint64_t>(j.get<uint64_t>(), kPast);
    if (j.is_number_integer()) return std::clamp<int64_t>(j.get<int64_t>(), 0, kPast);
    if (j.is_number_float()) {
        double d = std::trunc(j.get<double>());
        if (d < 1) return 0;
        if (d >= static_cast<double>(kPast)) return kPast;
        return static_cast<int64_t>(d);
    }
    return j.get<int64_t>();  // a boolean reads as 0 or 1; anything else throws
}

std::string mismatchText(const std::string& sent) {
    return "protocol version mismatch: frame v=" + sent + ", daemon v=" + std::to_string(kProtocolVersion);
}

// The message's "v" as an int, or 1 when absent. A value an int cannot hold is
// refused with the mismatch text quoting it as sent.
ParseResult readVersion(const json& obj, int& v) {
    auto it = obj.find("v");
    if (it == obj.end()) {
        v = kProtocolVersion;
        return {true, {}};
    }
    auto n = boundedInteger(*it, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!n) return fail(cutUtf8(mismatchText(numberAsSent(*it)), kMaxQuotedErrorBytes));
    v = static_cast<int>(*n);
    return {true, {}};
}

ParseResult parseObject(std::string_view text, json& obj) {
    // The JSON library takes a NUL byte between tokens for the end of the
    // input, so "{...}\0junk" would pass as the object alone. A NUL is never
    // part of a JSON text (inside a string it must be escaped): the payload
    // is one JSON value and nothing else.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
        return fail("malformed JSON: NUL byte at offset " + std::to_string(nul));
    try {
        obj = json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const json::exception& e) {
        // A syntax error, or a number too large for a double (1e400), which the
        // library reports as out_of_range. Its message quotes the offending
        // input, which may be long or not UTF-8; the cut keeps the error reply
        // small, the encoder's replacement keeps it valid.
        return fail(cutUtf8(std::string("malformed JSON: ") + e.what(), kMaxQuotedErrorBytes));
    }
    if (!obj.is_object()) return fail("frame is not a JSON object");
    return {true, {}};
}

template <class T>
T valueOr(const json& obj, const char* key, T fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    return it->get<T>();
}

// A handshake number of type int (min_v, max_v) or uint32 (session_id).
ParseResult readBounded(const json& obj, const char* key, int64_t lo, uint64_t hi, int64_t fallback, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        out = fallback;
        return {true, {}};
    }
    auto n = boundedInteger(*it, lo, hi);
    if (!n) return fail(std::string("field '") + key + "' out of range");
    out = *n;
    return {true, {}};
}

}  // namespace

std::string cutUtf8(std::string text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t n = maxBytes;
    // Step back over continuation bytes so the cut falls before a lead byte.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
    return text;
}

std::string to_string(Command c) { return nameOf(c, kCommandNames, Command::ping); }
std::string to_string(Status s) { return nameOf(s, kStatusNames, Status::error); }
std::string to_string(DaemonState s) { return nameOf(s, kStateNames, DaemonState::starting); }

std::optional<Command> commandFromString(std::string_view s) { return valueOf<Command>(s, kCommandNames); }
std::optional<Status> statusFromString(std::string_view s) { return valueOf<Status>(s, kStatusNames); }
std::optional<DaemonState> daemonStateFromString(std::string_view s) {
    return valueOf<DaemonState>(s, kStateNames);
}

int exitCodeFor(Status s) {
    switch (s) {
        case Status::ok: return 0;
        case Status::cancelled: return 2;
        case Status::timeout: return 3;
        case Status::updating: return 4;
        case Status::busy: return 5;
        case Status::giis_partial: return 6;
        case Status::camera_error: return 8;
        case Status::error: return 1;
    }
    return 1;
}

std::string encodeRequest(const Request& r) {
    json j = json::object();
    j["v"] = r.v;
    j["cmd"] = to_string(r.cmd);
    j["req_id"] = r.req_id;
    if (r.cmd == Command::scan) {
        j["timeout_ms"] = r.timeout_ms;
        j["auto_confirm"] = r.auto_confirm;
        j["giis"] = r.giis;
        if (r.file) j["file"] = *r.file;
    }
    return dumpCompact(j);
}

std::string encodeResponse(const Response& r) {
    json j = json::object();
    j["v"] = r.v;
    j["req_id"] = r.req_id;
    j["status"] = to_string(r.status);
    j["daemon_state"] = to_string(r.daemon_state);
    if (!r.uin.empty()) j["uin"] = r.uin;
    if (!r.error.empty()) j["error"] = r.error;
    if (r.has_giis) {
        j["giis"] = r.giis;
        j["giis_ok"] = r.giis_ok;
    }
    if (r.has_handshake) {
        j["min_v"] = r.min_v;
        j["max_v"] = r.max_v;
        j["session_id"] = r.session_id;
        j["pid"] = r.pid;
    }
    return dumpCompact(j);
}

ParseResult checkProtocolVersion(const json& object) {
    auto it = object.find("v");
    if (it == object.end()) return {true, {}};
    // Compared as sent: 4294967297 must not pass as 1 through a narrowing read.
    if (it->is_number_unsigned()) {
        if (it->get<uint64_t>() == static_cast<uint64_t>(kProtocolVersion)) return {true, {}};
    } else if (it->is_number_integer()) {
        if (it->get<int64_t>() == kProtocolVersion) return {true, {}};
    } else {
        return fail("field 'v' is not an integer");
    }
    return fail(mismatchText(numberAsSent(*it)));
}

ParseResult parseRequest(std::string_view text, Request& out) {
    json obj;
    if (ParseResult r = parseObject(text, obj); !r.ok) return r;

    auto cmdIt = obj.find("cmd");
    if (cmdIt == obj.end() || !cmdIt->is_string()) return fail("missing or non-string 'cmd'");
    const auto& cmdText = cmdIt->get_ref<const std::string&>();
    std::optional<Command> cmd = commandFromString(cmdText);
    if (!cmd) return fail(cutUtf8("unknown cmd: " + cmdText, kMaxQuotedErrorBytes));

    if (*cmd != Command::ping)
        if (ParseResult r = checkProtocolVersion(obj); !r.ok) return r;

    Request req;
    req.cmd = *cmd;
    if (ParseResult r = readVersion(obj, req.v); !r.ok) return r;
    req.req_id = valueOr<std::string>(obj, "req_id", {});
    if (req.req_id.size() > kMaxReqIdBytes) return fail("field 'req_id' too long");

    if (req.cmd == Command::scan) {
        // Ranged before any conversion: below 1 keeps its own text, past int
        // is refused; both only after "auto_confirm" was read, as a plain read would.
        int64_t timeout = 30000;
        if (auto it = obj.find("timeout_ms"); it != obj.end()) timeout = clampTimeout(*it);
        req.auto_confirm = valueOr<bool>(obj, "auto_confirm", false);
        if (timeout < 1) return fail("timeout_ms must be positive");
        if (timeout > std::numeric_limits<int>::max()) return fail("field 'timeout_ms' out of range");
        req.timeout_ms = static_cast<int>(timeout);
        auto giisIt = obj.find("giis");
        if (giisIt != obj.end()) {
            if (!giisIt->is_boolean()) return fail("field 'giis' is not a boolean");
            req.giis = giisIt->get<bool>();
        }
        auto fileIt = obj.find("file");
        if (fileIt != obj.end() && fileIt->is_string()) req.file = fileIt->get<std::string>();
    }
    out = std::move(req);
    return {true, {}};
}

ParseResult parseResponse(std::string_view text, Response& out) {
    json obj;
    if (ParseResult r = parseObject(text, obj); !r.ok) return r;

    const bool handshake = obj.contains("min_v");
    if (!handshake)
        if (ParseResult r = checkProtocolVersion(obj); !r.ok) return r;

    std::optional<Status> status = statusFromString(valueOr<std::string>(obj, "status", {}));
    if (!status) return fail("missing or unknown 'status'");
    std::optional<DaemonState> state = daemonStateFromString(valueOr<std::string>(obj, "daemon_state", {}));
    if (!state) return fail("missing or unknown 'daemon_state'");

    Response resp;
    if (ParseResult r = readVersion(obj, resp.v); !r.ok) return r;
    resp.req_id = valueOr<std::string>(obj, "req_id", {});
    resp.status = *status;
    resp.daemon_state = *state;
    resp.uin = valueOr<std::string>(obj, "uin", {});
    resp.error = valueOr<std::string>(obj, "error", {});

    auto giisIt = obj.find("giis");
    if (giisIt != obj.end() && giisIt->is_object()) {
        resp.has_giis = true;
        resp.giis_ok = valueOr<bool>(obj, "giis_ok", false);
        resp.giis = giisIt->get<giis::GIISInfo>();
    }

    if (handshake) {
        resp.has_handshake = true;
        constexpr int64_t intMin = std::numeric_limits<int>::min();
        constexpr uint64_t intMax = std::numeric_limits<int>::max();
        int64_t n = 0;
        if (ParseResult r = readBounded(obj, "min_v", intMin, intMax, 1, n); !r.ok) return r;
        resp.min_v = static_cast<int>(n);
        if (ParseResult r = readBounded(obj, "max_v", intMin, intMax, 1, n); !r.ok) return r;
        resp.max_v = static_cast<int>(n);
        if (ParseResult r = readBounded(obj, "session_id", 0, std::numeric_limits<uint32_t>::max(), 0, n); !r.ok)
            return r;
        resp.session_id = static_cast<uint32_t>(n);
        auto pidIt = obj.find("pid");
        if (pidIt != obj.end()) {
            auto p = boundedUnsigned64(*pidIt);
            if (!p) return fail("field 'pid' out of range");
            resp.pid = *p;
        }
    }
    out = std::move(resp);
    return {true, {}};
}

}  // namespace orvel::ipc
