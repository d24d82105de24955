#pragma once
// The generated test models under tests/data/models (tools/testmodels/generate.py).
// Header-only; any test executable may include it (with the test paths library).

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>
#include "support/paths/paths.h"

namespace orvel::testsupport {

// Path of tests/data/models/<name>.onnx.
inline std::string testModelPath(const std::string& name) {
    return testsupport::testDataDir() + "/models/" + name + ".onnx";
}

// Bytes of tests/data/models/<name>.onnx; throws when the file is missing.
inline std::vector<uint8_t> readTestModel(const std::string& name) {
    std::ifstream in(testModelPath(name), std::ios::binary);
    if (!in) throw std::runtime_error("missing test model " + testModelPath(name));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Path of tests/data/models/<fileName>, extension included (the KNET containers end in .knet).
inline std::string testModelFilePath(const std::string& fileName) {
    return testsupport::testDataDir() + "/models/" + fileName;
}

// Bytes of tests/data/models/<fileName>; throws when the file is missing.
inline std::vector<uint8_t> readTestModelFile(const std::string& fileName) {
    std::ifstream in(testModelFilePath(fileName), std::ios::binary);
    if (!in) throw std::runtime_error("missing test model " + testModelFilePath(fileName));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace orvel::testsupport
