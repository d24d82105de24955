// The daemon protocol's wire form: zavelscan and zavelctl (and older or newer
// builds of either) must agree on every byte, and a hostile frame must give a
// small, valid error reply instead of a crash or a silent misread.
#include "ipc/protocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvel::ipc {
namespace {

using nlohmann::json;

giis::GIISInfo sampleCard() {
    giis::GIISInfo c;
    c.ok = true;
    c.status_color = "#1F8E42";
    c.status_text = "Продано";
    c.status_good = true;
    c.item_name = "Кольцо";
    c.metals = {{"Золото", "585"}};
    c.inserts = {{"Фианит", {{"Цвет", "белый"}}}};
    return c;
}

// Keys come out sorted. A default scan writes auto_confirm false, giis true, timeout_ms 30000 and
// v 1, and leaves out file while it is unset.
TEST(IpcProtocol, GoldenTexts) {
    Request scan;
    scan.cmd = Command::scan;
    EXPECT_EQ(encodeRequest(scan),
              R"({"auto_confirm":false,"cmd":"scan","giis":true,"req_id":"","timeout_ms":30000,"v":1})");
    Request ping;
    ping.req_id = "discovery";
    ping.timeout_ms = 5;  // not written for other commands
    ping.file = "x.avi";
    // A ping carries only cmd, req_id and v, whatever else is set on the request.
    EXPECT_EQ(encodeRequest(ping), R"({"cmd":"ping","req_id":"discovery","v":1})");
    scan.file = "/tmp/видео.avi";
    scan.auto_confirm = true;
    scan.giis = false;
    scan.timeout_ms = 1500;
    scan.req_id = "r1";
    EXPECT_EQ(encodeRequest(scan),
              R"({"auto_confirm":true,"cmd":"scan","file":"/tmp/видео.avi","giis":false,"req_id":"r1",)"
              R"("timeout_ms":1500,"v":1})");

    // A default Response encodes as status error and daemon_state starting.
    EXPECT_EQ(encodeResponse(Response{}), R"({"daemon_state":"starting","req_id":"","status":"error","v":1})");
    Response hs;
    hs.status = Status::ok;
    hs.daemon_state = DaemonState::ready;
    hs.has_handshake = true;
    // The largest 32-bit and 64-bit unsigned values must print as exact integers, not as
    // floating-point numbers.
    hs.session_id = 4294967295u;
    hs.pid = 18446744073709551615ull;
    // A handshake adds min_v and max_v, both 1 here.
    EXPECT_EQ(encodeResponse(hs), R"({"daemon_state":"ready","max_v":1,"min_v":1,"pid":18446744073709551615,)"
                                  R"("req_id":"","session_id":4294967295,"status":"ok","v":1})");
    Response card;
    card.status = Status::giis_partial;
    card.uin = "1234567890123456";
    card.error = "нет ответа";
    card.has_giis = true;
    card.giis_ok = false;
    std::string text = encodeResponse(card);
    // The giis object is long, so the test checks only the text before and after it.
    EXPECT_EQ(text.find(R"({"daemon_state":"starting","error":"нет ответа","giis":{"alloy":[],)"), 0u) << text;
    EXPECT_NE(text.find(R"(},"giis_ok":false,"req_id":"","status":"giis_partial","uin":"1234567890123456","v":1})"),
              std::string::npos)
        << text;
}

TEST(IpcProtocol, EncodingReplacesInvalidUtf8InsteadOfThrowing) {
    Response r;
    r.error = "bad \xFF\xFE tail";
    r.has_giis = true;
    r.giis.item_name = "\xC3";  // a lead byte with nothing after it
    std::string text;
    ASSERT_NO_THROW(text = encodeResponse(r));
    // Each invalid byte becomes its own replacement sequence, so two bad bytes give two.
    EXPECT_NE(text.find("\"error\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD tail\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"item_name\":\"\xEF\xBF\xBD\""), std::string::npos) << text;
    Request q;
    q.req_id = "\x80";
    ASSERT_NO_THROW(text = encodeRequest(q));
    Request back;
    ASSERT_TRUE(parseRequest(text, back).ok);
    // Parsing back yields the replacement bytes, not the original byte.
    EXPECT_EQ(back.req_id, "\xEF\xBF\xBD");
}

TEST(IpcProtocol, VocabularyAndExitCodes) {
    // The enums hold 5 commands, 8 statuses and 7 daemon states. Each name must parse back to the
    // same value.
    for (int i = 0; i <= 4; ++i) EXPECT_EQ(commandFromString(to_string(Command(i))), Command(i));
    for (int i = 0; i <= 7; ++i) EXPECT_EQ(statusFromString(to_string(Status(i))), Status(i));
    for (int i = 0; i <= 6; ++i) EXPECT_EQ(daemonStateFromString(to_string(DaemonState(i))), DaemonState(i));
    EXPECT_EQ(to_string(Command::shutdown_for_update), "shutdown-for-update");
    // Values outside an enum print as its fallback name: "ping", "error" or "starting".
    EXPECT_EQ(to_string(Command(5)), "ping");
    EXPECT_EQ(to_string(Command(-1)), "ping");
    EXPECT_EQ(to_string(Status(8)), "error");
    EXPECT_EQ(to_string(DaemonState(7)), "starting");
    EXPECT_FALSE(commandFromString("Scan"));
    EXPECT_FALSE(statusFromString("OK"));
    EXPECT_FALSE(daemonStateFromString(""));
    // Each status has its own exit code. Status::error and any unknown status give 1.
    const std::pair<Status, int> codes[] = {{Status::ok, 0},       {Status::cancelled, 2},    {Status::timeout, 3},
                                            {Status::updating, 4}, {Status::busy, 5},         {Status::giis_partial, 6},
                                            {Status::camera_error, 8}, {Status::error, 1},    {Status(42), 1}};
    for (auto [s, code] : codes) EXPECT_EQ(exitCodeFor(s), code) << int(s);
}

TEST(IpcProtocol, RoundTrips) {
    std::vector<Request> requests(5);
    for (int i = 0; i < 5; ++i) requests[i].cmd = Command(i);
    Request full;
    full.cmd = Command::scan;
    // INT_MAX, the largest timeout that must still be accepted.
    full.timeout_ms = 2147483647;
    full.auto_confirm = true;
    full.giis = false;
    full.req_id = "zavelctl-42 «ё»";
    full.file = "";
    requests.push_back(full);
    for (const Request& in : requests) {
        Request out;
        // Set beforehand to show that parsing overwrites req_id even when it arrives empty.
        out.req_id = "stale";
        ASSERT_TRUE(parseRequest(encodeRequest(in), out).ok) << encodeRequest(in);
        EXPECT_EQ(out.cmd, in.cmd);
        EXPECT_EQ(out.req_id, in.req_id);
        EXPECT_EQ(out.v, 1);
        if (in.cmd == Command::scan) {
            EXPECT_EQ(out.timeout_ms, in.timeout_ms);
            EXPECT_EQ(out.auto_confirm, in.auto_confirm);
            EXPECT_EQ(out.giis, in.giis);
            EXPECT_EQ(out.file, in.file);
        } else {
            EXPECT_FALSE(out.file);  // reset to defaults, nothing kept from before
        }
    }

    std::vector<Response> responses(3);
    responses[1].status = Status::ok;
    responses[1].daemon_state = DaemonState::scanning;
    responses[1].uin = "0000000000000001";
    responses[1].has_giis = true;
    responses[1].giis_ok = true;
    responses[1].giis = sampleCard();
    responses[1].req_id = "r";
    responses[2].status = Status::busy;
    responses[2].daemon_state = DaemonState::camera_error;
    responses[2].has_handshake = true;
    // A negative min_v and a pid of 2^63 must survive the round trip unchanged.
    responses[2].min_v = -3;
    responses[2].max_v = 9;
    responses[2].session_id = 4294967295u;
    responses[2].pid = 1ull << 63;
    responses[2].error = "ошибка";
    for (const Response& in : responses) {
        Response out;
        ASSERT_TRUE(parseResponse(encodeResponse(in), out).ok) << encodeResponse(in);
        // A re-encoded parse must match the first encoding byte for byte.
        EXPECT_EQ(encodeResponse(out), encodeResponse(in));
        EXPECT_EQ(out.has_giis, in.has_giis);
        EXPECT_EQ(out.giis, in.giis);
        EXPECT_EQ(out.has_handshake, in.has_handshake);
        EXPECT_EQ(out.pid, in.pid);
        EXPECT_EQ(out.session_id, in.session_id);
        EXPECT_EQ(out.min_v, in.min_v);
    }
}

struct ParseCase {
    std::string text;
    std::string error;  // empty: accepted
};

TEST(IpcProtocol, ParseRequestTable) {
    // 2000 characters, enough to force the quoted name in the error to be cut.
    const std::string longCmd(2000, 'x');
    // One byte over the 256-byte req_id limit. The 256-byte substr case below is accepted.
    const std::string longId(257, 'i');
    const ParseCase cases[] = {
        {R"({"cmd":"ping","v":7})", ""},
        {R"({"cmd":"scan","v":7})", "protocol version mismatch: frame v=7, daemon v=1"},
        {R"({"cmd":"cancel","v":-2})", "protocol version mismatch: frame v=-2, daemon v=1"},
        {R"({"cmd":"scan"})", ""},
        {R"({"cmd":"scan","v":1.0})", "field 'v' is not an integer"},
        {R"({"cmd":"scan","v":"1"})", "field 'v' is not an integer"},
        {R"({"cmd":"scan","timeout_ms":0})", "timeout_ms must be positive"},
        {R"({"cmd":"scan","timeout_ms":-5})", "timeout_ms must be positive"},
        {R"({"cmd":"scan","giis":"yes"})", "field 'giis' is not a boolean"},
        {R"({"cmd":"scan","file":5})", ""},
        {R"({"cmd":"Scan"})", "unknown cmd: Scan"},
        {R"({"cmd":1})", "missing or non-string 'cmd'"},
        {R"({})", "missing or non-string 'cmd'"},
        {R"([1])", "frame is not a JSON object"},
        {R"("cmd")", "frame is not a JSON object"},
        {R"({"cmd":"ping"} // note)", "malformed JSON: "},
        {"", "malformed JSON: "},
        {R"({"cmd":"scan","timeout_ms":1e400})", "malformed JSON: "},
        {R"({"cmd":"scan","unknown":[1,2]})", ""},
        // The payload is one JSON value: nothing may follow it, not even
        // after a NUL byte, which the library would take for the end.
        {std::string(R"({"cmd":"ping"})") + std::string("\0", 1), "malformed JSON: NUL byte at offset 14"},
        {std::string(R"({"cmd":"ping"})") + std::string("\0{\"cmd\":\"scan\"}", 15),
         "malformed JSON: NUL byte at offset 14"},
        {std::string(R"({"cmd":"ping"})", 9) + std::string("\0", 1) + "\"}", "malformed JSON: NUL byte at offset 9"},
        // A version past 32 bits must not wrap to 1 on the way to int.
        {R"({"cmd":"scan","v":4294967297})", "protocol version mismatch: frame v=4294967297, daemon v=1"},
        {R"({"cmd":"ping","v":4294967297})", "protocol version mismatch: frame v=4294967297, daemon v=1"},
        {R"({"cmd":"ping","v":1e300})", "protocol version mismatch: frame v=1e+300, daemon v=1"},
        {R"({"cmd":"scan","timeout_ms":1e300})", "field 'timeout_ms' out of range"},
        {R"({"cmd":"scan","timeout_ms":-1e300})", "timeout_ms must be positive"},
        {R"({"cmd":"scan","timeout_ms":2147483648})", "field 'timeout_ms' out of range"},
        {R"({"cmd":"scan","timeout_ms":18446744073709551615})", "field 'timeout_ms' out of range"},
        {R"({"cmd":"scan","timeout_ms":-9223372036854775808})", "timeout_ms must be positive"},
        {R"({"cmd":"scan","timeout_ms":0.5})", "timeout_ms must be positive"},
        {R"({"cmd":"scan","timeout_ms":2147483647})", ""},
        {R"({"cmd":"ping","req_id":")" + longId + R"("})", "field 'req_id' too long"},
        {R"({"cmd":"ping","req_id":")" + longId.substr(1) + R"("})", ""},
        {R"({"cmd":")" + longCmd + R"("})", "unknown cmd: " + longCmd.substr(0, 256 - 13)},
    };
    // Every case, accepted or not, must keep its error within kMaxQuotedErrorBytes.
    for (const ParseCase& c : cases) {
        Request r;
        ParseResult res = parseRequest(c.text, r);
        SCOPED_TRACE(c.text.substr(0, 120));
        EXPECT_EQ(res.ok, c.error.empty()) << res.error;
        // Library messages vary, so only the "malformed JSON: " prefix is compared.
        if (c.error == "malformed JSON: ") EXPECT_EQ(res.error.rfind(c.error, 0), 0u) << res.error;
        else EXPECT_EQ(res.error, c.error);
        EXPECT_LE(res.error.size(), kMaxQuotedErrorBytes);
    }
    Request r;
    // A fractional timeout_ms is truncated (1500.9 gives 1500). The table shows that a fractional
    // v is refused.
    ASSERT_TRUE(parseRequest(R"({"cmd":"scan","timeout_ms":1500.9,"auto_confirm":true,"file":"a"})", r).ok);
    EXPECT_EQ(r.timeout_ms, 1500);
    EXPECT_TRUE(r.auto_confirm);
    EXPECT_EQ(r.file, "a");
    // Reusing r shows that a ping parse resets timeout_ms to 30000 instead of keeping 1500. A ping
    // at v=7 is accepted, while scan and cancel at another version are refused.
    ASSERT_TRUE(parseRequest(R"({"cmd":"ping","v":7})", r).ok);
    EXPECT_EQ(r.v, 7);
    EXPECT_EQ(r.timeout_ms, 30000);
}

// The version check is skipped when the frame carries min_v: v=2 passes with min_v but fails
// without it. session_id must fit 0..4294967295.
TEST(IpcProtocol, ParseResponseTable) {
    const ParseCase cases[] = {
        {R"({"status":"error","daemon_state":"ready"})", ""},
        {R"({"daemon_state":"ready"})", "missing or unknown 'status'"},
        {R"({"status":"fine","daemon_state":"ready"})", "missing or unknown 'status'"},
        {R"({"status":"ok"})", "missing or unknown 'daemon_state'"},
        {R"({"status":"ok","daemon_state":"ready","v":2,"min_v":1})", ""},
        {R"({"status":"ok","daemon_state":"ready","v":2})", "protocol version mismatch: frame v=2, daemon v=1"},
        {R"({"status":"ok","daemon_state":"ready","v":4294967297})",
         "protocol version mismatch: frame v=4294967297, daemon v=1"},
        {R"({"status":"ok","daemon_state":"ready","giis":"x"})", ""},
        {R"({"status":"ok","daemon_state":"ready","min_v":2147483648})", "field 'min_v' out of range"},
        {R"({"status":"ok","daemon_state":"ready","min_v":1,"max_v":-1e300})", "field 'max_v' out of range"},
        {R"({"status":"ok","daemon_state":"ready","min_v":1,"session_id":4294967296})",
         "field 'session_id' out of range"},
        {R"({"status":"ok","daemon_state":"ready","min_v":1,"session_id":-1})", "field 'session_id' out of range"},
        {R"({"status":"ok","daemon_state":"ready","min_v":1,"pid":-1})", "field 'pid' out of range"},
        {R"({"status":"ok","daemon_state":"ready","min_v":1,"pid":1e20})", "field 'pid' out of range"},
        {"[]", "frame is not a JSON object"},
        {"\xFF\xFE", "malformed JSON: "},
        {std::string(R"({"status":"ok","daemon_state":"ready"})") + std::string("\0xyz", 4),
         "malformed JSON: NUL byte at offset 38"},
    };
    for (const ParseCase& c : cases) {
        Response r;
        ParseResult res = parseResponse(c.text, r);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(res.ok, c.error.empty()) << res.error;
        if (c.error == "malformed JSON: ") EXPECT_EQ(res.error.rfind(c.error, 0), 0u) << res.error;
        else EXPECT_EQ(res.error, c.error);
    }
    Response r;
    // min_v sets has_handshake and max_v defaults to 1 when absent. An empty giis object still
    // sets has_giis.
    ASSERT_TRUE(parseResponse(R"({"status":"ok","daemon_state":"warming","min_v":1,"pid":77,"giis":{},"giis_ok":true})",
                              r)
                    .ok);
    EXPECT_TRUE(r.has_handshake);
    EXPECT_EQ(r.max_v, 1);
    EXPECT_EQ(r.pid, 77u);
    EXPECT_TRUE(r.has_giis);
    EXPECT_TRUE(r.giis_ok);
    EXPECT_EQ(r.daemon_state, DaemonState::warming);
}

// Wrongly typed keys with no text of their own throw the library's type error;
// the transport closes that connection, zavelctl reports an internal error.
TEST(IpcProtocol, WrongTypesThrowTheLibraryTypeError) {
    // Each frame has a key of the wrong JSON type that the parser does not report in its own text,
    // so the library's type_error escapes.
    const char* requests[] = {R"({"cmd":"ping","req_id":5})", R"({"cmd":"scan","timeout_ms":"5"})",
                              R"({"cmd":"scan","auto_confirm":1})", R"({"cmd":"ping","v":"1"})"};
    for (const char* t : requests) {
        Request r;
        EXPECT_THROW(parseRequest(t, r), json::type_error) << t;
    }
    const char* responses[] = {R"({"status":1,"daemon_state":"ready"})",
                               R"({"status":"ok","daemon_state":"ready","uin":1})",
                               R"({"status":"ok","daemon_state":"ready","giis":{"ok":"yes"}})",
                               R"({"status":"ok","daemon_state":"ready","giis":{},"giis_ok":0})",
                               R"({"status":"ok","daemon_state":"ready","min_v":"1"})"};
    for (const char* t : responses) {
        Response r;
        EXPECT_THROW(parseResponse(t, r), json::type_error) << t;
    }
}

// A non-UTF-8 frame and a 1 MiB unterminated string must still give an error
// reply that encodes and fits a frame.
TEST(IpcProtocol, ErrorRepliesStaySmallAndValid) {
    // A 1 MiB unterminated string. The error that quotes it must still be cut to
    // kMaxQuotedErrorBytes.
    std::string huge = "{\"cmd\":\"" + std::string(1 << 20, 'a');
    // 250 ASCII bytes followed by multi-byte sequences, so that the cut falls among them and must
    // not split one.
    std::string mixed = "{\"cmd\":\"" + std::string(250, 'a') + "\xD0\xB6\xD0\xB6\xD0\xB6\xD0\xB6\xD0\xB6\"}";
    for (const std::string& text : {std::string("\xFF\xFE"), huge, std::string("{\"cmd\":\"\xC3\x28\"}"), mixed}) {
        Request r;
        ParseResult res = parseRequest(text, r);
        ASSERT_FALSE(res.ok);
        EXPECT_LE(res.error.size(), kMaxQuotedErrorBytes);
        Response reply;
        reply.error = res.error;
        std::string out;
        ASSERT_NO_THROW(out = encodeResponse(reply));
        // Besides fitting the limit, the reply must be valid enough to parse back, so a cut never
        // leaves half a sequence.
        EXPECT_LT(out.size(), 1024u);
        Response back;
        EXPECT_TRUE(parseResponse(out, back).ok) << out;
    }
}

// cutUtf8 returns at most n bytes. A multi-byte sequence that would cross n is dropped whole,
// while one that ends exactly at n is kept, as the last case shows.
TEST(IpcProtocol, CutUtf8NeverSplitsASequence) {
    EXPECT_EQ(cutUtf8("abc", 3), "abc");
    EXPECT_EQ(cutUtf8("abcd", 3), "abc");
    EXPECT_EQ(cutUtf8("ab\xD0\xB6", 3), "ab");
    EXPECT_EQ(cutUtf8("a\xE2\x82\xAC", 3), "a");
    EXPECT_EQ(cutUtf8("\xF0\x9F\x98\x80x", 4), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace orvel::ipc
