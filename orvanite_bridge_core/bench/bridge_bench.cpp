// Throughput of the byte-at-a-time calls the engines make in their inner
// loops: getc on an input and putc on an output, through the stubs.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "orvanite/bridge_state.hpp"

using namespace orvanite;

namespace {

// Counts bytes, so that the bridge's own cost is what is measured.
class CountingSink final : public OutputSink {
public:
    std::size_t count = 0;
    Expected<std::size_t> write(std::span<const uint8_t> bytes) override {
        count += bytes.size();
        // Reporting the full size tells the caller that nothing is left to write.
        return bytes.size();
    }
    Expected<void> flush() override { return {}; }
};

class BenchIo final : public IoProvider {
public:
    std::shared_ptr<const std::vector<uint8_t>> input;
    OpenResult<InputHandle> input_open_name(std::string_view name, StatusBackend&) override {
        // The benchmark asks for "in", so the bare name is refused here and the open goes on to
        // the suffixed names, as a real TeX input open does.
        if (name != "in.tex") return NotAvailable{};
        return InputHandle(std::string(name), std::make_unique<MemorySource>(input));
    }
    OpenResult<OutputHandle> output_open_name(std::string_view name) override {
        return OutputHandle(std::string(name), std::make_unique<CountingSink>());
    }
};

class BenchHooks final : public DriverHooks {
public:
    BenchIo io_;
    IoProvider& io() override { return io_; }
};

void BM_stub_getc(benchmark::State& st) {
    // The state keeps pointers to the hooks and the status backend, so both are declared before it
    // and outlive it.
    BenchHooks hooks;
    NoopStatusBackend status;
    hooks.io_.input = std::make_shared<const std::vector<uint8_t>>(1 << 20, 'x');
    CoreBridgeState state(hooks, status);
    (void)ovbc_global_engine_enter(to_c(state));
    for (auto _ : st) {
        // Opening inside the loop gives each pass a fresh source at its first byte; the cost is
        // spread over 1048576 getc calls.
        ov_input_handle h = ovstub_input_open("in", OV_INPUT_FORMAT_TEX, 0);
        long sum = 0;
        // An int keeps the -1 that ends the loop distinct from the byte 0xFF.
        int c;
        while ((c = ovstub_input_getc(h)) >= 0) sum += c;
        benchmark::DoNotOptimize(sum);
        ovstub_input_close(h);
    }
    ovbc_global_engine_exit();
    // The factor must match the size of the input vector above.
    st.SetBytesProcessed(st.iterations() * (1 << 20));
}
BENCHMARK(BM_stub_getc);

void BM_stub_putc(benchmark::State& st) {
    BenchHooks hooks;
    NoopStatusBackend status;
    CoreBridgeState state(hooks, status);
    (void)ovbc_global_engine_enter(to_c(state));
    for (auto _ : st) {
        ov_output_handle h = ovstub_output_open("out.xdv", 0);
        // The mask makes the bytes run from 0 to 255, 4096 times per pass.
        for (int i = 0; i < (1 << 20); ++i) ovstub_output_putc(h, i & 0xff);
        ovstub_output_close(h);
    }
    ovbc_global_engine_exit();
    st.SetBytesProcessed(st.iterations() * (1 << 20));
}
BENCHMARK(BM_stub_putc);

} // namespace

BENCHMARK_MAIN();
