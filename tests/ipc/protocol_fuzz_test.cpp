// Seeded fuzz-style run over both parsers and the error reply: whatever a peer
// sends, parsing ends in a result or in the library's documented type error,
// and the reply that quotes the failure always encodes, parses and fits a
// frame. Built with the undefined-behaviour checks (float-cast-overflow
// included) in the sanitizer build.
#include "ipc/protocol.h"

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvel::ipc {
namespace {

using nlohmann::json;

// Valid encodings of a full scan request, a full response and their defaults, plus raw frames at
// the numeric edges: huge doubles, 64-bit extremes, and a null giis.
std::vector<std::string> seeds() {
    Request scan;
    scan.cmd = Command::scan;
    scan.file = "/tmp/файл.avi";
    scan.req_id = "id";
    Response full;
    full.status = Status::ok;
    full.daemon_state = DaemonState::ready;
    full.uin = "1234567890123456";
    full.has_giis = true;
    full.giis.metals = {{"Золото", "585"}};
    full.giis.inserts = {{"Фианит", {{"Цвет", "белый"}}}};
    full.has_handshake = true;
    full.pid = 1234;
    return {encodeRequest(scan),
            encodeRequest(Request{}),
            encodeResponse(full),
            encodeResponse(Response{}),
            R"({"cmd":"scan","v":1e300,"timeout_ms":-1e308,"giis":null})",
            R"({"status":"ok","daemon_state":"ready","min_v":9e18,"max_v":-9e18,"session_id":4.3e9,"pid":1.8e19})",
            R"({"cmd":"scan","timeout_ms":18446744073709551615,"v":-9223372036854775808})"};
}

// Tokens that steer mutations toward the numeric and type edges.
const char* const kTokens[] = {"1e300",  "-1e300", "4294967297", "18446744073709551616", "-0", "0.5", "true",
                               "null",   "\"\"",   "[]",         "{}",                   "\xFF", "\xC3", "\\u0000",
                               "\\ud800", "\"v\":", "\"min_v\":", "\"timeout_ms\":",     "2147483648"};

// Applies 1 to 4 random edits: overwrite, insert a byte, erase up to 8 bytes, insert a token,
// replace a run of digits and dots with a token, or truncate.
std::string mutate(std::string s, std::mt19937& rng) {
    std::uniform_int_distribution<int> op(0, 5);
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        // A position may equal size(), so inserts can also append at the end.
        std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (op(rng)) {
            case 0: if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng()); break;
            case 1: s.insert(pos, 1, static_cast<char>(rng())); break;
            case 2: if (pos < s.size()) s.erase(pos, 1 + rng() % 8); break;
            case 3: s.insert(pos, kTokens[rng() % std::size(kTokens)]); break;
            case 4: {  // replace a number-ish run with a token
                std::size_t end = pos;
                while (end < s.size() && (isdigit(static_cast<unsigned char>(s[end])) || s[end] == '.')) ++end;
                s.replace(pos, end - pos, kTokens[rng() % std::size(kTokens)]);
                break;
            }
            // Truncates to a length from 0 to size−1, so a non-empty string always loses at least
            // its last byte.
            default: if (!s.empty()) s.resize(rng() % s.size()); break;
        }
    }
    return s;
}

// Runs each frame through both parsers. A failure must give an error of at most 320 bytes whose
// reply encodes in 1024 bytes and parses back. A success must survive encode and parse again.
void exercise(const std::string& frame) {
    SCOPED_TRACE(::testing::PrintToString(frame.substr(0, 200)));
    // A failed parse is turned into the error reply a daemon would send, and that reply is
    // checked.
    auto replyFor = [](const ParseResult& r) {
        if (r.ok) return;
        Response reply;
        reply.error = r.error;
        EXPECT_LE(r.error.size(), 256u + 64u);
        std::string out = encodeResponse(reply);
        Response back;
        EXPECT_TRUE(parseResponse(out, back).ok) << out;
        EXPECT_LE(out.size(), 1024u);
    };
    // json::type_error is the one exception let through; any other escape fails the test.
    try {
        Request r;
        replyFor(parseRequest(frame, r));
        if (parseRequest(frame, r).ok) {
            Request again;
            EXPECT_TRUE(parseRequest(encodeRequest(r), again).ok);
        }
    } catch (const json::type_error&) {
    } catch (const std::exception& e) {
        ADD_FAILURE() << "escaped: " << e.what();
    }
    try {
        Response r;
        ParseResult res = parseResponse(frame, r);
        replyFor(res);
        if (res.ok) {
            Response again;
            EXPECT_TRUE(parseResponse(encodeResponse(r), again).ok);
        }
    } catch (const json::type_error&) {
    } catch (const std::exception& e) {
        ADD_FAILURE() << "escaped: " << e.what();
    }
}

TEST(IpcProtocolFuzz, MutatedFramesGiveResultsOrTypeErrors) {
    // A fixed seed keeps every run on the same 5000 frames, so a failure can be reproduced.
    std::mt19937 rng(20261216);
    const auto corpus = seeds();
    for (int i = 0; i < 5000; ++i) exercise(mutate(corpus[i % corpus.size()], rng));
}

TEST(IpcProtocolFuzz, RandomBytes) {
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // Random lengths from 0 to 63 bytes of random content.
        std::string s(rng() % 64, '\0');
        for (char& c : s) c = static_cast<char>(rng());
        exercise(s);
        // A leading "{" gets past the first byte, so the random bytes reach object parsing.
        exercise("{" + s);
    }
    exercise(std::string(1 << 16, '['));  // deep nesting, unterminated
    exercise(std::string(20000, '[') + std::string(20000, ']'));
}

}  // namespace
}  // namespace orvel::ipc
