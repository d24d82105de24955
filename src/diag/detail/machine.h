#pragma once
// The machine description as pure functions of what the hardware and the
// system report, so tests can feed them recorded values.

#include <array>
#include <cstdint>
#include <string>

#include "diag/diag.h"

namespace orvel::diag::detail {

struct CpuidLeaf {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// What collectCpu reads; leaves the processor does not have stay zero.
struct CpuRegisters {
    CpuidLeaf leaf0;                        // eax = highest standard leaf, vendor in ebx, edx, ecx
    CpuidLeaf leaf1;                        // feature bits
    CpuidLeaf leaf7;                        // sub-leaf 0: extended feature bits
    uint32_t max_extended = 0;              // eax of leaf 0x80000000
    std::array<CpuidLeaf, 3> brand{};       // leaves 0x80000002..0x80000004
    uint64_t xcr0 = 0;                      // XGETBV(0); read only with OSXSAVE
    int32_t hardware_threads = 0;
};

CpuInfo decodeCpu(const CpuRegisters& regs);
CpuRegisters readCpuRegisters();

// PRETTY_NAME of an os-release text (quotes and escapes removed), else
// "Linux " + the kernel release ("Linux" alone without one); valid UTF-8.
std::string osVersionFrom(const std::string& os_release, const std::string& kernel_release);

}  // namespace orvel::diag::detail
