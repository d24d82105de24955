/*
 * Runs the pipeline core over the images listed in a truth CSV and records, for each image, where
 * processing stopped, how long it took and how close the located corners came to the truth.
 * readTruthCsv parses the CSV into TruthRow values, and buildCore checks the model files and
 * assembles a Core. evaluate processes each image with its sequence state reset and OpenCV limited
 * to one thread, and classify turns each Result into an Outcome. summarise groups the outcomes by
 * level, or by level and symbol, and adds an "all" row for formatReport, while the two CSV writers
 * dump the outcomes and the quadrilaterals. Each Outcome points at its TruthRow, so the rows must
 * outlive the outcomes.
 */
#include "core_eval/core_eval.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "decoder/micro_unet16_engine.h"
#include "decoder/micro_unet_engine.h"
#include "localizer/model/field_constellation_model.h"
#include "pipeline/defaults.h"
#include "pipeline/grid_sampler_pipeline.h"
#include "pipeline/micro_unet16_pipeline.h"
#include "pipeline/micro_unet_pipeline.h"
#include "yolo/angle_detector.h"

namespace orvel::core_eval {

namespace {

// Shipped file names, as the model store's build step packs them.
constexpr const char* kDetector = "dm_aligned_detector_df3_a2.onnx";
constexpr const char* kRectField = "dm_aligned_constellation_x1nbq2_rect.onnx";
constexpr const char* kSquareField = "dm_aligned_constellation_x1nbq2_square.onnx";
constexpr const char* kSquareDecoder = "dm_decoder_square_microunet.onnx";
constexpr const char* kRectDecoder = "dm_decoder_rect_microunet.onnx";
// Required only when the mu16 reader is enabled.
constexpr const char* kSquare16 = "dm_aligned_decoder_square_microunet16_ml.onnx";

// CPU time of the calling thread only, in milliseconds, so work done on other threads is not
// counted.
double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

// The error_code form does not throw, so any filesystem error, and any path that is a directory,
// reports the file as not found.
void requireFile(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw std::runtime_error("core_eval: model file not found: " + path);
}

// One CSV line split into fields; double quotes may enclose a field ("" inside
// stands for one quote). False for a quote that never closes.
bool splitCsvLine(const std::string& line, std::vector<std::string>& out) {
    // A quote toggles quoting anywhere in a field, not only at its start, and the text on both
    // sides joins one field. For example, a"b,c"d gives the single field ab,cd.
    out.clear();
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                // Inside quotes, a doubled quote stands for one quote, and the second quote is
                // skipped.
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // The last field is pushed after the loop, so an empty line gives one empty field and a
    // trailing comma gives a final empty one.
    out.push_back(field);
    return !quoted;
}

// Only spaces and tabs are stripped. A string made of nothing else becomes empty.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Takes v by value so that sorting leaves the caller's vector alone. With 20 values and q 0.95,
// the rank is 19 and index 18 is returned. The clamp keeps q 0 at the smallest value.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    // Nearest rank: the smallest value with at least q of the values at or below it.
    const double rank = std::ceil(q * double(v.size()));
    const std::size_t i = std::size_t(std::clamp(rank, 1.0, double(v.size()))) - 1;
    return v[i];
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // An even count averages the two middle values.
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double statOr(const Result& r, const char* key, double fallback) {
    const auto it = r.stats.find(key);
    return it == r.stats.end() ? fallback : it->second;
}

// Longest side of the truth quadrilateral, in frame pixels.
double longestSide(const TruthRow& row) {
    // quad holds four x, y pairs. The modulo wraps the last side from corner 3 back to corner 0.
    const double* q = row.quad;
    double side = 0.0;
    for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) % 4;
        side = std::max(side, std::hypot(q[2 * j] - q[2 * i], q[2 * j + 1] - q[2 * i + 1]));
    }
    return side;
}

// Worst corner of a frame-pixel quadrilateral off the nearest true corner, in
// modules (the true long side over its module count); -1 without the truth.
double cornerError(const TruthRow& row, const Quad2f& quad) {
    // Only these two symbols have a known module count, 32 along the long side for rect8x32 and 14
    // for square14. For a square side of 140 px, the module is 10 px, so a corner 15 px off scores
    // 1.5.
    if (!row.hasQuad || (row.symbol != "square14" && row.symbol != "rect8x32")) return -1.0;
    const double* q = row.quad;
    const double module = longestSide(row) / (row.symbol == "rect8x32" ? 32.0 : 14.0);
    double worst = 0.0;
    for (const cv::Point2f& c : quad) {
        double nearest = 1e300;
        // Each corner is measured against the nearest true corner, not the one with the same
        // index, so corner order and rotation do not count.
        for (int i = 0; i < 4; ++i) nearest = std::min(nearest, std::hypot(c.x - q[2 * i], c.y - q[2 * i + 1]));
        worst = std::max(worst, nearest);
    }
    // A truth quadrilateral with no length gives -1 rather than a division by zero.
    return module > 0.0 ? worst / module : -1.0;
}

// Copies what each stage reported (detector box, peak count, located and registered
// quadrilaterals) independently. It then picks one stop reason.
void classify(const Result& r, Outcome& o) {
    const AlignedFrontReport* front = r.aligned_front.get();
    if (front) {
        o.detScore = front->score;
        o.detKind = front->rect ? "rect8x32" : "square14";
        o.hasBox = true;
        // The box is x1, y1, x2, y2 followed by the angle converted to degrees.
        o.box = {front->box[0], front->box[1], front->box[2], front->box[3], front->angle * 180.0 / CV_PI};
        if (o.row->hasQuad) {
            const double* q = o.row->quad;
            const double cx = (q[0] + q[2] + q[4] + q[6]) / 4.0;
            const double cy = (q[1] + q[3] + q[5] + q[7]) / 4.0;
            const double side = longestSide(*o.row);
            const double bx = 0.5 * (front->box[0] + front->box[2]);
            const double by = 0.5 * (front->box[1] + front->box[3]);
            // The distance from the box centre to the centroid of the truth corners, over the
            // longest side. It is left unset when that side is 0.
            if (side > 0.0) o.detOffset = std::hypot(bx - cx, by - cy) / side;
        }
    } else {
        o.detScore = -1.0f;
    }
    if (r.localizer) o.peaks = r.localizer->peak_count;
    if (r.detection && r.detection->quad) {
        Quad2f px = *r.detection->quad;
        // The detection quad is in fractions of the frame, and scaling by the frame size gives
        // pixels for cornerError and the quads CSV.
        for (cv::Point2f& c : px) c = {c.x * float(r.detection->frame_width), c.y * float(r.detection->frame_height)};
        o.quadError = cornerError(*o.row, px);
        o.hasLocated = true;
        for (int i = 0; i < 4; ++i) o.located[2 * i] = px[i].x, o.located[2 * i + 1] = px[i].y;
        if (r.localizer) o.lCorner = r.localizer->l_corner;
    }
    if (r.stage_trace && r.stage_trace->registration_ok) {
        o.regError = cornerError(*o.row, r.stage_trace->reg_quad_px);
        o.hasRegistered = true;
        for (int i = 0; i < 4; ++i)
            o.registered[2 * i] = r.stage_trace->reg_quad_px[i].x, o.registered[2 * i + 1] = r.stage_trace->reg_quad_px[i].y;
    }

    if (r.valid) {
        o.code = r.code;
        // A valid result counts as Read only when its code matches the truth exactly, and as Wrong
        // otherwise.
        o.stop = r.code == o.row->uin ? Stop::Read : Stop::Wrong;
        o.detail = r.route + (r.reader.empty() ? std::string() : "/" + r.reader);
        return;
    }
    // The order sets priority. Detector-stage finishes come first, then a soft-held candidate,
    // then a missing registration. Decoders is whatever remains.
    if (front && front->finish == "det_conf") {
        o.stop = Stop::DetectorGate;
    } else if (front && front->finish == "presence") {
        o.stop = Stop::Presence;
        o.detail = r.presence;
    } else if (front && front->finish == "no_field") {
        o.stop = Stop::NoField;
    } else if (statOr(r, "dp.soft_candidate", 0.0) > 0.0) {
        o.stop = Stop::Held;
    } else if (statOr(r, "dp.reg_ok", 0.0) == 0.0) {
        o.stop = Stop::Localizer;
        o.detail = r.localizer && !r.localizer->failure.empty() ? r.localizer->failure : "no registration";
    } else {
        o.stop = Stop::Decoders;
        if (r.found) o.detail = "found";
    }
}

}  // namespace

void Core::forgetSequence() {
    // Clears the sequence state and the soft confirmation, so each image runs as if it were the
    // first frame.
    resetSequence();
    soft_ = SoftConfirm{};
}

// The text written in the CSV stop columns. Values outside the enum give "?".
const char* stopText(Stop stop) {
    switch (stop) {
    case Stop::Read: return "read";
    case Stop::Wrong: return "wrong";
    case Stop::DetectorGate: return "detector_gate";
    case Stop::Presence: return "presence";
    case Stop::NoField: return "no_field";
    case Stop::Localizer: return "localizer";
    case Stop::Decoders: return "decoders";
    case Stop::Held: return "soft_held";
    case Stop::Error: return "error";
    }
    return "?";
}

ModelFiles modelFiles(const std::string& dir) {
    const std::filesystem::path d(dir);
    // The brace order must follow the member order of ModelFiles.
    return {(d / kDetector).string(),      (d / kRectField).string(),    (d / kSquareField).string(),
            (d / kSquareDecoder).string(), (d / kRectDecoder).string(), (d / kSquare16).string()};
}

// Starts from the GUI's defaults, then turns on ingest capture and per-stage timings and sets the
// mu16 reader's flag.
nlohmann::json evalPipelineConfig(bool mu16) {
    nlohmann::json cfg = pipeline::guiPipelineDefaults();
    cfg["ingest_capture"] = true;
    cfg["mu16_square_enabled"] = mu16;
    cfg["perf_timings"] = true;
    return cfg;
}

nlohmann::json assembleConfig(bool mu16, const nlohmann::json& overrides, std::vector<std::string>* refused) {
    nlohmann::json cfg = evalPipelineConfig(mu16);
    // Overrides replace top-level keys whole, and nested objects are not merged.
    for (const auto& [k, v] : overrides.items()) cfg[k] = v;
    const std::vector<std::string> errors = pipeline::checkGridSamplerSettings(cfg);
    // The check's errors are only reported. The config is returned with them anyway, and a null
    // refused drops them.
    if (refused) refused->insert(refused->end(), errors.begin(), errors.end());
    return cfg;
}

std::unique_ptr<Core> buildCore(const ModelFiles& files, bool mu16) {
    // Every file is checked before any engine loads, so a missing model gives a plain message.
    for (const std::string* f : {&files.detector, &files.rectField, &files.squareField, &files.squareDecoder,
                                 &files.rectDecoder})
        requireFile(*f);
    if (mu16) requireFile(files.square16);
    auto engine = std::make_shared<decoder::MicroUNetEngine>(files.squareDecoder, files.rectDecoder);
    std::shared_ptr<pipeline::MicroUNet16Pipeline> reader16;
    // Without mu16, reader16 stays null and is passed to Core as such.
    if (mu16)
        reader16 = std::make_shared<pipeline::MicroUNet16Pipeline>(
            std::make_shared<decoder::MicroUNet16Engine>(files.square16));
    return std::make_unique<Core>(
        std::make_unique<yolo::AngleDetector>(files.detector),
        std::make_unique<localizer::FieldConstellationModel>(files.rectField, files.squareField),
        std::make_shared<pipeline::MicroUNetPipeline>(engine), std::make_shared<pipeline::GridSamplerPipeline>(),
        reader16);
}

std::vector<TruthRow> readTruthCsv(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("core_eval: cannot open truth CSV " + path);
    auto fail = [&](int line, const std::string& why) {
        return std::runtime_error("core_eval: " + path + ":" + std::to_string(line) + ": " + why);
    };
    std::string line;
    std::vector<std::string> header, fields;
    if (!std::getline(in, line)) throw fail(1, "empty file (no header)");
    // Windows line endings leave a carriage return, which would otherwise end up in the last
    // field.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Drops a UTF-8 byte order mark so that the first column name still matches "file".
    if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (!splitCsvLine(line, header)) throw fail(1, "unterminated quote in the header");
    std::map<std::string, std::size_t> col;
    // emplace keeps the first column when a header name repeats.
    for (std::size_t i = 0; i < header.size(); ++i) col.emplace(trim(header[i]), i);
    for (const char* need : {"file", "uin"})
        if (!col.count(need)) throw fail(1, std::string("header has no \"") + need + "\" column");
    const char* quadNames[8] = {"q0x", "q0y", "q1x", "q1y", "q2x", "q2y", "q3x", "q3y"};
    bool quadColumns = true;
    // Corner data is read only when all eight columns exist.
    for (const char* q : quadNames) quadColumns = quadColumns && col.count(q);

    std::vector<TruthRow> rows;
    // Counts physical lines, header and blank lines included, so errors name the line in the file.
    int lineNo = 1;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (trim(line).empty()) continue;
        if (!splitCsvLine(line, fields)) throw fail(lineNo, "unterminated quote");
        // Every row must have exactly as many fields as the header, so col indices stay in range.
        if (fields.size() != header.size())
            throw fail(lineNo, "row has " + std::to_string(fields.size()) + " fields, the header " +
                                   std::to_string(header.size()));
        TruthRow r;
        r.line = lineNo;
        r.file = trim(fields[col["file"]]);
        r.uin = trim(fields[col["uin"]]);
        if (r.file.empty()) throw fail(lineNo, "empty file name");
        if (r.uin.empty()) throw fail(lineNo, "empty uin");
        if (col.count("level")) r.level = trim(fields[col["level"]]);
        if (col.count("symbol")) r.symbol = trim(fields[col["symbol"]]);
        if (quadColumns) {
            r.hasQuad = true;
            for (int i = 0; i < 8; ++i) {
                const std::string v = trim(fields[col[quadNames[i]]]);
                char* end = nullptr;
                r.quad[i] = std::strtod(v.c_str(), &end);
                // A value that is empty, has trailing text such as "12px" or is not finite clears
                // hasQuad for this row only. The file is not rejected.
                if (v.empty() || end != v.c_str() + v.size() || !std::isfinite(r.quad[i])) r.hasQuad = false;
            }
        }
        rows.push_back(std::move(r));
    }
    // A header with only blank lines under it is refused, citing the last line read.
    if (rows.empty()) throw fail(lineNo, "no rows under the header");
    return rows;
}

std::vector<Outcome> evaluate(Core& core, const std::vector<TruthRow>& rows, const std::string& folder,
                              const nlohmann::json& cfg,
                              const std::function<void(const Outcome&, int, int)>& progress) {
    const std::filesystem::path dir(folder);
    // All images are checked before any is processed, so a missing file stops the run before work
    // starts.
    for (const TruthRow& r : rows) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(dir / r.file, ec))
            throw std::runtime_error("core_eval: image not found: " + (dir / r.file).string() + " (CSV line " +
                                     std::to_string(r.line) + ")");
    }
    // One core: OpenCV's own workers off (the ONNX sessions run one intra-op thread).
    const int threadsBefore = cv::getNumThreads();
    cv::setNumThreads(1);
    std::vector<Outcome> out;
    out.reserve(rows.size());
    try {
        for (const TruthRow& r : rows) {
            const std::string path = (dir / r.file).string();
            cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
            Outcome o;
            // Points into rows, which the caller must keep alive as long as the outcomes.
            o.row = &r;
            o.detScore = -1.0f;
            // Records an Error outcome with its reason and reports progress. The caller still has
            // to continue the loop.
            auto failed = [&](const std::string& why) {
                o.stop = Stop::Error;
                o.detail = why;
                out.push_back(std::move(o));
                if (progress) progress(out.back(), int(out.size()), int(rows.size()));
            };
            // An image that does not decode becomes an Error row rather than ending the run.
            if (image.empty()) {
                failed("cannot decode image");
                continue;
            }
            Frame frame;
            frame.image = std::make_shared<const cv::Mat>(std::move(image));
            frame.index = int32_t(out.size());
            // Reset before every image, so one frame's sequence state cannot affect the next.
            core.forgetSequence();
            const auto w0 = std::chrono::steady_clock::now();
            const double c0 = threadCpuMs();
            std::unique_ptr<Result> result;
            try {
                result = core.process(frame, cfg);
            } catch (const OperationCancelled&) {
                throw;
            } catch (const std::exception& e) {
                failed(e.what());
                continue;
            }
            // The times cover process alone, not reading the image or classifying the result.
            o.cpuMs = threadCpuMs() - c0;
            o.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
            classify(*result, o);
            out.push_back(std::move(o));
            if (progress) progress(out.back(), int(out.size()), int(rows.size()));
        }
    } catch (...) {
        // The thread count is restored on every way out, cancellation included.
        cv::setNumThreads(threadsBefore);
        throw;
    }
    cv::setNumThreads(threadsBefore);
    return out;
}

std::vector<LevelSummary> summarise(const std::vector<Outcome>& outcomes, bool bySymbol) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Outcome*>> byLevel;
    for (const Outcome& o : outcomes) {
        // An empty level is grouped under "-", and with bySymbol the symbol is appended, for
        // example "hard/square14".
        std::string level = o.row->level.empty() ? "-" : o.row->level;
        if (bySymbol) level += "/" + (o.row->symbol.empty() ? std::string("-") : o.row->symbol);
        // order keeps levels in their first-seen order for the report, while the map holds the
        // members.
        if (!byLevel.count(level)) order.push_back(level);
        byLevel[level].push_back(&o);
    }
    auto one = [](const std::string& name, const std::vector<const Outcome*>& set) {
        LevelSummary s;
        s.level = name;
        std::vector<double> cpu, wall;
        for (const Outcome* o : set) {
            ++s.images;
            ++s.stops[int(o->stop)];
            if (o->stop == Stop::Error) continue;  // no frame ran: no time to count
            cpu.push_back(o->cpuMs);
            wall.push_back(o->wallMs);
        }
        // Read, wrong and held are copies of the stop counts kept for the report columns.
        s.read = s.stops[int(Stop::Read)];
        s.wrong = s.stops[int(Stop::Wrong)];
        s.held = s.stops[int(Stop::Held)];
        s.medianMs = median(cpu);
        s.p95Ms = percentile(cpu, 0.95);
        s.medianWallMs = median(wall);
        return s;
    };
    std::vector<LevelSummary> out;
    std::vector<const Outcome*> all;
    for (const std::string& level : order) out.push_back(one(level, byLevel[level]));
    for (const Outcome& o : outcomes) all.push_back(&o);
    // The "all" row comes last and covers every outcome.
    out.push_back(one("all", all));
    return out;
}

std::string formatReport(const std::vector<LevelSummary>& summaries) {
    std::ostringstream o;
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-16s %7s %6s %7s %6s %10s %8s %11s\n", "level", "images", "read", "read%",
                  "wrong", "median_ms", "p95_ms", "median_wall");
    o << buf;
    for (const LevelSummary& s : summaries) {
        // read% is 0 for an empty group, so there is no division by zero.
        std::snprintf(buf, sizeof buf, "%-16s %7d %6d %6.1f%% %6d %10.2f %8.2f %11.2f\n", s.level.c_str(), s.images,
                      s.read, s.images ? 100.0 * s.read / s.images : 0.0, s.wrong, s.medianMs, s.p95Ms,
                      s.medianWallMs);
        o << buf;
    }
    o << "(ms: CPU time of the one thread per frame; wall time beside it)\n";
    o << "where unread frames stopped:\n";
    std::snprintf(buf, sizeof buf, "%-16s %13s %9s %9s %10s %9s %10s %6s\n", "level", "detector_gate", "presence",
                  "no_field", "localizer", "decoders", "soft_held", "error");
    o << buf;
    for (const LevelSummary& s : summaries) {
        std::snprintf(buf, sizeof buf, "%-16s %13d %9d %9d %10d %9d %10d %6d\n", s.level.c_str(),
                      s.stops[int(Stop::DetectorGate)], s.stops[int(Stop::Presence)], s.stops[int(Stop::NoField)],
                      s.stops[int(Stop::Localizer)], s.stops[int(Stop::Decoders)], s.stops[int(Stop::Held)],
                      s.stops[int(Stop::Error)]);
        o << buf;
    }
    return o.str();
}

bool writeOutcomesCsv(const std::string& path, const std::vector<Outcome>& outcomes, std::string* error) {
    std::ofstream f(path);
    if (!f) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    auto quoted = [](const std::string& s) {
        // A field with a comma or a quote is wrapped in quotes, with inner quotes doubled, the
        // same form splitCsvLine reads.
        if (s.find_first_of(",\"") == std::string::npos) return s;
        std::string q = "\"";
        for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    };
    f << "file,level,symbol,truth,code,stop,cpu_ms,wall_ms,det_score,det_kind,det_offset,peaks,quad_error,reg_error,detail\n";
    char num[128];
    for (const Outcome& o : outcomes) {
        f << quoted(o.row->file) << ',' << quoted(o.row->level) << ',' << quoted(o.row->symbol) << ','
          << quoted(o.row->uin) << ',' << quoted(o.code) << ',' << stopText(o.stop);
        // detScore is -1 for images where no detector stage reported.
        std::snprintf(num, sizeof num, ",%.3f,%.3f,%.4f,", o.cpuMs, o.wallMs, double(o.detScore));
        f << num << o.detKind;
        std::snprintf(num, sizeof num, ",%.3f,%d,%.2f,%.2f,", o.detOffset, o.peaks, o.quadError, o.regError);
        f << num << quoted(o.detail) << '\n';
    }
    // Flushes before checking the stream so that a failing buffered write is caught here.
    f.flush();
    if (!f) {
        if (error) *error = "write failed: " + path;
        return false;
    }
    return true;
}

bool writeQuadsCsv(const std::string& path, const std::vector<Outcome>& outcomes, std::string* error) {
    std::ofstream f(path);
    if (!f) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    f << "file,level,symbol,stop,l_corner";
    // Columns l0x to l3y hold the located corners and r0x to r3y the registered ones. The d
    // columns hold the detector box and angle.
    for (const char* q : {"l", "r"})
        for (int i = 0; i < 4; ++i) f << ',' << q << i << 'x' << ',' << q << i << 'y';
    f << ",d_x0,d_y0,d_x1,d_y1,d_angle\n";
    char num[32];
    // Commas are written even when has is false, so rows without a stage keep empty cells and the
    // columns stay aligned. The box has five values and each quadrilateral eight.
    auto quad = [&](bool has, const auto& q) {
        for (double v : q) {
            f << ',';
            if (!has) continue;
            std::snprintf(num, sizeof num, "%.2f", v);
            f << num;
        }
    };
    for (const Outcome& o : outcomes) {
        // File, level and symbol come from scenegen's truth; none holds a comma or a quote.
        f << o.row->file << ',' << o.row->level << ',' << o.row->symbol << ',' << stopText(o.stop) << ',' << o.lCorner;
        quad(o.hasLocated, o.located);
        quad(o.hasRegistered, o.registered);
        quad(o.hasBox, o.box);
        f << '\n';
    }
    f.flush();
    if (!f) {
        if (error) *error = "write failed: " + path;
        return false;
    }
    return true;
}

}  // namespace orvel::core_eval
