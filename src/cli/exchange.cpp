// One request/response exchange with the daemon over a connected client.
#include "cli/wait.h"

#include <algorithm>
#include <cstdio>

#include "ipc/transport.h"

namespace orvel::cli {

using ipc::Request;
using ipc::Response;
using ipc::Status;

namespace {

// The transport says only which call failed ("send failed", "recv failed")
// when the other end is gone; the caller needs to hear that the daemon went.
void printExchangeFailure(const char* call, const std::string& lastError) {
    if (lastError == std::string(call) + " failed") std::fprintf(stderr, "daemon closed the connection\n");
    else std::fprintf(stderr, "%s failed: %s\n", call, lastError.c_str());
}

}  // namespace

bool transact(platform::IIpcClient& client, const Request& request, Response& response,
              int timeoutMs, int& exitCode) {
    Request sent = request;
    if (sent.req_id.empty()) sent.req_id = nextRequestId();
    if (!client.send(ipc::encodeRequest(sent))) {
        printExchangeFailure("send", client.lastError());
        exitCode = 1;
        return false;
    }
    std::string frame;
    if (!client.recv(frame, std::max(timeoutMs, 1))) {
        printExchangeFailure("recv", client.lastError());
        exitCode = 1;
        return false;
    }
    const ipc::ParseResult parsed = ipc::parseResponse(frame, response);
    if (!parsed.ok) {
        std::fprintf(stderr, "bad response: %s\n", parsed.error.c_str());
        exitCode = 1;
        return false;
    }
    // The daemon cannot echo the id of a frame it could not parse.
    const bool parseErrorReply = response.status == Status::error && response.req_id.empty();
    if (response.req_id != sent.req_id && !parseErrorReply) {
        std::fprintf(stderr, "bad response: req_id mismatch\n");
        exitCode = 1;
        return false;
    }
    return true;
}

Transactor makeTransactor(platform::IIpcClient& client) {
    return [&client](const Request& request, Response& response, int timeoutMs) {
        int ignored = 0;
        return transact(client, request, response, timeoutMs, ignored);
    };
}

}  // namespace orvel::cli
