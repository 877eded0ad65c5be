// The converter's host in a fuzz run: one input held in memory under a fixed
// name, and every output written to memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanite/bridge_state.hpp"
#include "orvanite/io.hpp"
#include "orvanite/status.hpp"

// Answers the converter's file requests from memory: an input name equal to the one given at
// construction opens the bytes in file, and other names are not available. Both output calls write
// into one shared buffer that is emptied at each open, so it ends up with the output opened last.
// OneFileHooks hands this provider to the driver.
class OneFileIo final : public orvanite::IoProvider {
public:
  explicit OneFileIo(std::string name) : name_(std::move(name)) {}

  std::shared_ptr<const std::vector<uint8_t>> file;
  std::shared_ptr<std::vector<uint8_t>> sink = std::make_shared<std::vector<uint8_t>>();

  orvanite::OpenResult<orvanite::OutputHandle> output_open_name(std::string_view name) override {
    // Clears the vector in place, so a pointer the harness took earlier still sees the new output.
    sink->clear();
    return orvanite::OutputHandle(std::string(name), std::make_unique<orvanite::MemorySink>(sink));
  }
  orvanite::OpenResult<orvanite::OutputHandle> output_open_stdout() override {
    sink->clear();
    return orvanite::OutputHandle("", std::make_unique<orvanite::MemorySink>(sink));
  }
  orvanite::OpenResult<orvanite::InputHandle> input_open_name(std::string_view name,
                                                             orvanite::StatusBackend &) override {
    if (name != name_)
      return orvanite::NotAvailable{};
    return orvanite::InputHandle(name_, std::make_unique<orvanite::MemorySource>(file));
  }

private:
  std::string name_;
};

class OneFileHooks final : public orvanite::DriverHooks {
public:
  explicit OneFileHooks(OneFileIo &io) : io_(io) {}
  orvanite::IoProvider &io() override { return io_; }

private:
  // Held by reference, so the provider must outlive the hooks.
  OneFileIo &io_;
};
