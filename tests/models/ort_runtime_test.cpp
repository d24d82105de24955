/*
 * Tests the ONNX Runtime helpers against smoke_add.onnx, which adds one to a 1 x 4 float tensor.
 * Each session built with makeSessionOptions reads ORVEL_ORT_COREML, and only when that switch is
 * on does it write one "[ort]" line to stderr. OrtEnvSlot hands back the same Ort::Env on every
 * call to one slot. runWithCancelHook runs a session under a token, reports OperationCancelled
 * when the token is set, before or during a failing run, and leaves no hook on the token.
 */
#include "models/ort_runtime.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "support/paths/paths.h"

namespace {

std::vector<char> readModel(const char* name) {
    std::ifstream in((orvel::testsupport::testDataDir() + "/models/") + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A function-local static, so every test in this file shares one environment, created on first
// use.
Ort::Env& testEnv() {
    static orvel::OrtEnvSlot slot("orvel_models_test");
    return slot.get();
}

// smoke_add.onnx: output = input + 1 on [1, 4].
struct AddModel {
    // Members initialise in declaration order, so bytes is filled before session reads it; placing
    // session first would build it from an empty buffer.
    std::vector<char> bytes = readModel("smoke_add.onnx");
    Ort::Session session{testEnv(), bytes.data(), bytes.size(), orvel::makeSessionOptions()};
    std::array<float, 4> input{1.f, 2.f, 3.f, -4.f};
    std::array<int64_t, 2> shape{1, 4};

    std::vector<Ort::Value> run(Ort::RunOptions& options, const char* inputName = "input") {
        // CreateTensor wraps input's storage rather than copying it, so input must outlive the
        // run; as a member of the model, it does.
        auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        Ort::Value tensor =
            Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape.data(), shape.size());
        const char* in[] = {inputName};
        const char* out[] = {"output"};
        return session.Run(options, in, &tensor, 1, out, 1);
    }
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() { unsetenv(name_); }

private:
    // Points at the caller's string, which must outlive this object; every use here passes a
    // literal.
    const char* name_;
};

TEST(SessionOptions, CoreMLSwitchReadsTheVariableForEverySession) {
    const struct {
        const char* value;
        bool on;
    } cases[] = {{nullptr, false}, {"", false},    {"0", false},    {"0abc", false},
                 {"1", true},      {"yes", true},  {"false", true}};
    for (const auto& c : cases) {
        ScopedEnv env("ORVEL_ORT_COREML", c.value);
        testing::internal::CaptureStderr();
        AddModel model;  // the session still runs on the CPU either way
        Ort::RunOptions options;
        auto out = model.run(options);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string label = c.value ? c.value : "(unset)";
        // Element 3 is -4 + 1 = -3, so the session computed correctly whatever the switch said.
        EXPECT_FLOAT_EQ(out[0].GetTensorData<float>()[3], -3.f) << label;
        if (!c.on) {
            EXPECT_EQ(err.find("[ort]"), std::string::npos) << label << ": " << err;
            continue;
        }
#ifdef __APPLE__
        EXPECT_NE(err.find("[ort] CoreML EP enabled\n"), std::string::npos) << label << ": " << err;
#else
        const std::string prefix = "[ort] CoreML EP unavailable, falling back to CPU: ";
        const auto at = err.find(prefix);
        ASSERT_NE(at, std::string::npos) << label << ": " << err;
        // Searching again from at + 1 finds any second "[ort]" text, which would mean more than
        // one message for this single session.
        EXPECT_EQ(err.find("[ort]", at + 1), std::string::npos) << "one line per session: " << err;
        // Beyond the prefix there must be more than one character, so the runtime's reason is
        // present ahead of the final newline.
        EXPECT_GT(err.size(), at + prefix.size() + 1) << "the runtime's reason is missing";
        EXPECT_EQ(err.back(), '\n');
#endif
    }
}

TEST(OrtEnvSlot, EachSlotKeepsOneEnvironment) {
    // Static, as in the engines: the environments are never freed.
    static orvel::OrtEnvSlot a("orvel_slot_a");
    static orvel::OrtEnvSlot b("orvel_slot_b");
    Ort::Env& first = a.get();
    EXPECT_EQ(&first, &a.get());
    EXPECT_NE(&first, &b.get());
}

TEST(RunWithCancelHook, ClearTokenRunsAndLeavesNoHook) {
    AddModel model;
    orvel::CancelToken token;
    auto out = orvel::runWithCancelHook(&token, [&](Ort::RunOptions& o) { return model.run(o); });
    EXPECT_FLOAT_EQ(out[0].GetTensorData<float>()[0], 2.f);
    EXPECT_FALSE(static_cast<bool>(token.on_cancel));
}

TEST(RunWithCancelHook, TokenSetBeforeTheRunAbortsIt) {
    AddModel model;
    orvel::CancelToken token;
    token.cancel();
    EXPECT_THROW(orvel::runWithCancelHook(&token, [&](Ort::RunOptions& o) { return model.run(o); }),
                 orvel::OperationCancelled);
    EXPECT_FALSE(static_cast<bool>(token.on_cancel));
    // The session itself is unharmed.
    orvel::CancelToken fresh;
    auto out = orvel::runWithCancelHook(&fresh, [&](Ort::RunOptions& o) { return model.run(o); });
    EXPECT_FLOAT_EQ(out[0].GetTensorData<float>()[1], 3.f);
}

TEST(RunWithCancelHook, FailureWithoutCancellationIsTheRuntimesOwn) {
    AddModel model;
    orvel::CancelToken token;
    auto bad = [&](Ort::RunOptions& o) { return model.run(o, "no_such_input"); };
    // With a clear or null token, a bad input name surfaces as the runtime's own Ort::Exception;
    // once the token is set, the same failure is reported as OperationCancelled instead.
    EXPECT_THROW(orvel::runWithCancelHook(&token, bad), Ort::Exception);
    EXPECT_THROW(orvel::runWithCancelHook(nullptr, bad), Ort::Exception);
    token.cancel();
    EXPECT_THROW(orvel::runWithCancelHook(&token, bad), orvel::OperationCancelled);
}

}  // namespace
