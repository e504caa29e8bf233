// A sink that keeps the file in memory, for tests and fuzz targets that
// look at the bytes a writer produces.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "gguf_writer/gguf_writer.h"

namespace ktest {

class VectorSink : public kelvamoor::PositionalSink {
public:
    void write(std::span<const uint8_t> bytes) override { data.insert(data.end(), bytes.begin(), bytes.end()); }
    kelvamoor::Status status() const override { return {}; }
    void flush() override {}
    void reserve(uint64_t) override {}
    void write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
        std::lock_guard lock(m_);
        if (data.size() < offset + bytes.size()) data.resize(offset + bytes.size());
        std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    bool failed() const override { return false; }

    std::vector<uint8_t> data;

private:
    std::mutex m_;  // positional writes come from several threads
};

}  // namespace ktest
