// The live and suite command words of the swiftleaf program: `live`
// replays a simulated editing session on one document and times each
// keystroke to PDF; `suite` types a word at many places of every corpus
// document and compares the live pages with the outside compiler's. Each
// takes the whole argument list and returns the exit status; a failure that
// stops the program prints "swiftleaf: " and the reason on standard error.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "records/bundle.hpp"
#include "records/doc.hpp"
#include "swiftleaf/live/live.hpp"
#include "swiftleaf/live/patience.hpp"
#include "swiftleaf/service/reference.hpp"
#include "records/xdv.hpp"

namespace swiftleaf {

// The emberset program every engine child runs, found as the outside
// compiler is (`bundle::find_engine`).
std::filesystem::path engine();
// Why the engine could not be started, with the setting that chooses it.
std::string engine_not_started(const std::string& why);

// A live session over `doc` compiled to convergence, serving the
// reference's bibliography when it has one.
std::unique_ptr<Live> start(const records::Doc& doc, std::shared_ptr<records::Bundle> bundle, records::FontStore& fonts, const RefOutput& ref,
                            live::PatienceBudget& patience);

// The element at round(q * (n - 1)) of the sorted values; `values` must not
// be empty.
double quantile(double q, std::vector<double> values);

namespace commands {

extern const char kUsage[];

int live(int argc, char** argv);
int suite(int argc, char** argv);

} // namespace commands

} // namespace swiftleaf
