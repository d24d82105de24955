/*
 * Gathers CPU and operating-system facts for diagnostics. readCpuRegisters runs CPUID, and XGETBV
 * when the OS allows it, and stores the raw registers. decodeCpu turns any such register set into
 * a CpuInfo, and collectCpu simply chains the two. collectOsVersion reads the first os-release
 * file it can open and the uname kernel release. osVersionFrom then picks PRETTY_NAME or falls
 * back to "Linux" plus the release, and every returned string passes through validUtf8.
 */
#include <cpuid.h>
#include <sys/utsname.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "diag/detail/machine.h"
#include "foundation/utf8.h"

namespace orvel::diag {

namespace detail {

namespace {

bool bit(uint32_t reg, int n) {
    return ((reg >> n) & 1u) != 0;
}

// Bytes are appended lowest first, the order in which CPUID packs text. A register holding
// 0x64636261 appends "abcd".
void appendRegister(std::string& s, uint32_t reg) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((reg >> (8 * i)) & 0xFFu));
}

// Only spaces are stripped, at both ends. "  x y  " gives "x y", and a string of spaces only gives
// an empty string.
std::string trimSpaces(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

uint64_t readXcr0() {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

// The value of an os-release assignment: quotes removed, backslash escapes
// resolved inside double quotes.
std::string unquote(const std::string& v) {
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return v.substr(1, v.size() - 2);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            // Inside double quotes a backslash is dropped and the next character is kept as is, so
            // "a\"b" gives a"b. A backslash right before the closing quote is kept.
            if (v[i] == '\\' && i + 2 < v.size()) ++i;
            out.push_back(v[i]);
        }
        return out;
    }
    return v;
}

}  // namespace

CpuInfo decodeCpu(const CpuRegisters& r) {
    CpuInfo info;
    info.arch = "x86_64";
    info.cores = r.hardware_threads;
    const uint32_t maxLeaf = r.leaf0.eax;
    if (maxLeaf > 0) {
        std::string vendor;
        appendRegister(vendor, r.leaf0.ebx);
        appendRegister(vendor, r.leaf0.edx);
        appendRegister(vendor, r.leaf0.ecx);
        info.vendor = validUtf8(vendor);
        info.sse2 = bit(r.leaf1.edx, 26);
        info.sse41 = bit(r.leaf1.ecx, 19);
        info.fma = bit(r.leaf1.ecx, 12);
        info.f16c = bit(r.leaf1.ecx, 29);
        info.osxsave = bit(r.leaf1.ecx, 27);
        info.avx = bit(r.leaf1.ecx, 28);
        // The XCR0 flags are set only when OSXSAVE is reported, because readCpuRegisters reads
        // XCR0 only then. Each flag needs every bit of its mask set in XCR0.
        if (info.osxsave) {
            info.avx_os_enabled = (r.xcr0 & 0x6) == 0x6;
            info.avx512_os_enabled = (r.xcr0 & 0xE6) == 0xE6;
        }
        // Leaf 7 flags are read only when the highest leaf is at least 7, the same gate
        // readCpuRegisters uses.
        if (maxLeaf > 6) {
            info.avx2 = bit(r.leaf7.ebx, 5);
            info.avx512f = bit(r.leaf7.ebx, 16);
        }
    }
    if (r.max_extended >= 0x80000004u) {
        std::string brand;
        // Three leaves of four registers give 48 bytes. c_str always appends a terminator, so a
        // brand with no NUL keeps all 48.
        for (const auto& leaf : r.brand) {
            appendRegister(brand, leaf.eax);
            appendRegister(brand, leaf.ebx);
            appendRegister(brand, leaf.ecx);
            appendRegister(brand, leaf.edx);
        }
        brand.resize(std::strlen(brand.c_str()));  // the string ends at its first NUL
        info.brand = validUtf8(trimSpaces(brand));
    }
    return info;
}

CpuRegisters readCpuRegisters() {
    CpuRegisters r;
    // hardware_concurrency returns 0 when the count cannot be determined, so cores can be 0.
    r.hardware_threads = static_cast<int32_t>(std::thread::hardware_concurrency());
    unsigned a, b, c, d;
    if (__get_cpuid(0, &a, &b, &c, &d)) r.leaf0 = {a, b, c, d};
    // Each further leaf is queried only when leaf 0 reports it. A leaf that is skipped or fails
    // keeps the default value of its registers.
    if (r.leaf0.eax >= 1 && __get_cpuid(1, &a, &b, &c, &d)) r.leaf1 = {a, b, c, d};
    if (r.leaf0.eax >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) r.leaf7 = {a, b, c, d};
    // XGETBV faults unless the OS enabled it (OSXSAVE).
    if (bit(r.leaf1.ecx, 27)) r.xcr0 = readXcr0();
    r.max_extended = __get_cpuid_max(0x80000000u, nullptr);
    if (r.max_extended >= 0x80000004u) {
        for (unsigned i = 0; i < 3; ++i) {
            __cpuid(0x80000002u + i, a, b, c, d);
            r.brand[i] = {a, b, c, d};
        }
    }
    return r;
}

std::string osVersionFrom(const std::string& os_release, const std::string& kernel_release) {
    std::istringstream lines(os_release);
    std::string line;
    std::string pretty;
    // Each PRETTY_NAME line overwrites the previous one, so the last one in the text wins.
    // Removing the CR lets files with CRLF endings match as well.
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = unquote(line.substr(12));
    }
    if (!pretty.empty()) return validUtf8(pretty);
    return validUtf8(kernel_release.empty() ? std::string("Linux") : "Linux " + kernel_release);
}

}  // namespace detail

CpuInfo collectCpu() {
    return detail::decodeCpu(detail::readCpuRegisters());
}

std::string collectOsVersion() {
    std::string text;
    // The first file that opens wins. If neither opens, text stays empty and only the kernel
    // release is used.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::ostringstream ss;
        ss << in.rdbuf();
        text = ss.str();
        break;
    }
    utsname u{};
    const std::string kernel = ::uname(&u) == 0 ? std::string(u.release) : std::string();
    return detail::osVersionFrom(text, kernel);
}

}  // namespace orvel::diag
