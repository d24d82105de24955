/*
 * Probes the daemon endpoint: connect, send a ping, and, when the reply carries a handshake from
 * our own OS session, send foreground. Each exit reports 0 (free), 1 (handed off) or 2 (served, no
 * hand-off). tryHandoffWith closes the client after every outcome, early failures included.
 */
#include "ipc/handoff.h"

#include "ipc/detail/handoff.h"

#include "ipc/protocol.h"
#include "ipc/transport.h"

namespace orvel::gui {

namespace {

constexpr int kConnectMs = 500;
constexpr int kAnswerMs = 1000;

// Writes the message only when text is non-null and returns the code unchanged, so each exit of
// handoff stays a single return statement.
int result(std::string* text, int code, std::string message) {
    if (text) *text = std::move(message);
    return code;
}

int handoff(platform::IIpcClient& client, std::string* text);

}  // namespace

int tryHandoffToRunningInstance(std::string* text) {
    auto client = platform::makeIpcClient();
    return detail::tryHandoffWith(*client, text);
}

int detail::tryHandoffWith(platform::IIpcClient& client, std::string* text) {
    int code = handoff(client, text);
    client.close();
    return code;
}

namespace {

int handoff(platform::IIpcClient& conn, std::string* text) {
    platform::IIpcClient* client = &conn;
    if (!client->connect(kConnectMs)) {
        // Served, but by someone else: not a free endpoint to start on.
        const std::string err = client->lastError();
        // rfind at position 0 is a prefix test: only an error beginning with that phrase counts as
        // a foreign-served endpoint (2); any other connect failure means the endpoint is free (0).
        if (err.rfind("connect: endpoint served by uid ", 0) == 0)
            return result(text, 2, "эндпоинт обслуживает чужой процесс: " + err);
        return result(text, 0, "эндпоинт свободен (" + err + ")");
    }

    ipc::Request ping;
    ping.cmd = ipc::Command::ping;
    ping.req_id = "discovery";
    if (!client->send(ipc::encodeRequest(ping))) return result(text, 0, "ping не ушёл: " + client->lastError());

    std::string frame;
    if (!client->recv(frame, kAnswerMs))
        return result(text, 2, "на эндпоинте не ответили на ping: " + client->lastError());

    ipc::Response answer;
    ipc::ParseResult parsed;
    try {
        parsed = ipc::parseResponse(frame, answer);
    } catch (const std::exception& e) {
        parsed = {false, e.what()};  // a wrongly typed field is as unreadable as bad JSON
    }
    if (!parsed.ok) return result(text, 2, "ответ на ping не разобран: " + parsed.error);

    const uint32_t ownSession = platform::currentOsSessionId();
    // A reply without the handshake block is refused even when session_id matches, since
    // session_id then keeps its default 0.
    if (!answer.has_handshake || answer.session_id != ownSession)
        return result(text, 2,
                      "эндпоинт занят демоном сессии " + std::to_string(answer.session_id) + " (наша " +
                          std::to_string(ownSession) + "), pid " + std::to_string(answer.pid));

    ipc::Request foreground;
    foreground.cmd = ipc::Command::foreground;
    foreground.req_id = "discovery";
    if (!client->send(ipc::encodeRequest(foreground)))
        return result(text, 2, "foreground не ушёл: " + client->lastError());
    // The foreground reply is received but never parsed, so any frame counts as success; the pid
    // reported comes from the ping reply.
    if (!client->recv(frame, kAnswerMs)) return result(text, 2, "foreground без ответа: " + client->lastError());
    return result(text, 1, "управление передано живому экземпляру (pid " + std::to_string(answer.pid) + ")");
}

}  // namespace

}  // namespace orvel::gui
