#pragma once
// A GoogleTest fixture with one local HTTPS server for the whole suite: started
// (with the test PKI and NO_PROXY=*) before the suite's first test, killed by
// pid after its last; each test starts with an empty request log and sets the
// routes it needs.

#include <gtest/gtest.h>

#include <memory>

#include "support/https/https_test_server.h"

namespace orvel::test {

class HttpsServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        useTestNetwork(TestPki::shared());
        server_ = std::make_unique<HttpsServer>(TestPki::shared().server_cert, TestPki::shared().server_key);
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override { server_->clearRequests(); }

    static HttpsServer& server() { return *server_; }

private:
    static inline std::unique_ptr<HttpsServer> server_;
};

}  // namespace orvel::test
