/*
 * Turns zavelctl's argv into a CliArgs in one pass. argv[1] is the command, and each later
 * argument is either a flag that takes the next argument as its value or a plain switch; the first
 * unknown flag ends parsing with an error. Checks that need the whole line (the timeout's number,
 * the format and its --out) run only after the loop, and usageText gives the help text for these
 * rules.
 */
#include "cli/args.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace orvel::cli {

namespace {

// "--timeout" is a whole decimal number of seconds; anything else (empty,
// trailing text, a fraction, an exponent) is not a number.
enum class TimeoutCheck { ok, not_a_number, not_positive, too_large };

// std::from_chars takes an optional minus but no plus sign or leading space, so "+5" and " 5" are
// not numbers. "" fails, and "1.5" fails because end stops at the dot. "0" and "-3" are not
// positive, and "86401" is too large.
TimeoutCheck parseTimeout(std::string_view text, int& seconds) {
    long long value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, value, 10);
    if (ec == std::errc::result_out_of_range) {
        // A run of digits too long for 64 bits: huge unless it carries a minus.
        return (!text.empty() && text.front() == '-') ? TimeoutCheck::not_positive
                                                      : TimeoutCheck::too_large;
    }
    if (ec != std::errc() || end != last) return TimeoutCheck::not_a_number;
    if (value < 1) return TimeoutCheck::not_positive;
    if (value > kMaxTimeoutSeconds) return TimeoutCheck::too_large;
    // value lies within 1..kMaxTimeoutSeconds here, so it fits in int unchanged.
    seconds = static_cast<int>(value);
    return TimeoutCheck::ok;
}

}  // namespace

bool parseArgs(int argc, const char* const* argv, CliArgs& args, std::string& error) {
    // Reset first so a reused record keeps no flag from an earlier call, and error is empty on
    // success.
    args = CliArgs{};
    error.clear();
    if (argc < 2) {
        error = "no command";
        return false;
    }
    args.command = argv[1];
    if (args.command == "-h" || args.command == "--help") {
        args.help = true;
        return true;
    }

    // Only the last --timeout counts: each one overwrites this text, and it is parsed once after
    // the loop. The other valued flags likewise keep their last value.
    std::optional<std::string> timeoutText;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        struct Valued {
            std::string_view flag;
            const char* valueName;
        };
        static constexpr Valued kValued[] = {
            {"--format", "json|dbf"}, {"--out", "FILE"}, {"--timeout", "SEC"}, {"--file", "F"}};
        const Valued* valued = nullptr;
        // Matching is exact, so "--format=json" is not a valued flag and falls through to the
        // unknown-flag error.
        for (const Valued& v : kValued) {
            if (arg == v.flag) valued = &v;
        }
        if (valued != nullptr) {
            if (i + 1 >= argc) {
                error = "flag " + std::string(arg) + " requires " + valued->valueName;
                return false;
            }
            const char* value = argv[++i];  // taken as it is, even when it begins with "-"
            if (arg == "--format") args.format = value;
            else if (arg == "--out") args.out = value;
            else if (arg == "--timeout") timeoutText = value;
            else args.file = value;
        } else if (arg == "--auto-confirm") {
            args.auto_confirm = true;
        } else if (arg == "--no-autostart") {
            args.no_autostart = true;
        } else if (arg == "--no-giis") {
            args.giis = false;
        } else if (arg == "--require-ready") {
            args.require_ready = true;
        } else if (arg == "-h" || arg == "--help") {
            // Returns at once with help set, so flags after it are not read and the timeout and
            // format checks are skipped; "scan --format xml --help" still succeeds.
            args.help = true;
            return true;
        } else {
            error = "unknown flag: " + std::string(arg);
            return false;
        }
    }

    // The timeout is checked before the format, so when both are wrong the timeout error is the
    // one reported.
    if (timeoutText) {
        switch (parseTimeout(*timeoutText, args.timeout)) {
            case TimeoutCheck::ok: break;
            case TimeoutCheck::not_a_number:
                error = "--timeout must be a whole number of seconds from 1 to 86400";
                return false;
            case TimeoutCheck::not_positive: error = "--timeout must be positive"; return false;
            case TimeoutCheck::too_large: error = "--timeout must be at most 86400"; return false;
        }
    }
    // Checked for every command, not only scan; the default json always passes.
    if (args.format != "json" && args.format != "dbf") {
        error = "--format must be json or dbf";
        return false;
    }
    if (args.format == "dbf" && args.out.empty()) {
        error = "--format dbf requires --out FILE";
        return false;
    }
    return true;
}

// The defaults and the limit this text states (json, 30 seconds, at most 86400) must stay in step
// with CliArgs and kMaxTimeoutSeconds.
const char* usageText() {
    return "zavelctl — клиент сканера ORVEL VAZ\n"
           "\n"
           "Использование:\n"
           "  zavelctl scan [--format json|dbf] [--out FILE] [--timeout SEC] [--auto-confirm]\n"
           "                [--no-giis] [--no-autostart] [--file F]\n"
           "      --format json|dbf  формат результата (json по умолчанию; dbf требует --out)\n"
           "      --out FILE         записать результат в файл, а не в стандартный вывод\n"
           "      --timeout SEC      сколько ждать, в секундах (30 по умолчанию, не больше 86400)\n"
           "      --auto-confirm     подтвердить код без оператора\n"
           "      --no-autostart     не запускать демон, если он не отвечает\n"
           "      --file F           сканировать видеофайл или снимок вместо камеры\n"
           "      --no-giis          не запрашивать карточку ГИИС ДМДК (нужен только УИН):\n"
           "                         быстрее и без кода 6\n"
           "  zavelctl ping [--require-ready] [--timeout SEC]\n"
           "      --require-ready    ждать готовности демона (прогрев после логина):\n"
           "                         0 готов, 4 не стал готов, 8 терминальное состояние\n"
           "  zavelctl shutdown-for-update\n"
           "      попросить демон завершиться перед обновлением\n"
           "  zavelctl daemon\n"
           "      запустить демон на переднем плане (для отладки)\n"
           "\n"
           "Коды выхода: 0 ok, 2 отмена, 3 таймаут, 4 демон не поднялся, 5 занят,\n"
           "  6 UIN есть/ГИИС частично, 8 камера, 1 ошибка\n";
}

}  // namespace orvel::cli
