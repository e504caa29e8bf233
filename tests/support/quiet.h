// Listeners that hear the stages and say nothing, for tests that look at
// values rather than at what a run prints.
#pragma once

#include "model/model.h"
#include "tensor_stream/tensor_stream.h"

namespace ktest {

struct Quiet final : kelvamoor::ReadListener, kelvamoor::StreamListener {
    void family_detected(const kelvamoor::ArchInfo&) override {}
    void tensor_queued(const kelvamoor::TensorQueued&) override {}
    void tensors_done(uint64_t) override {}
};

// One for a call's lifetime: read_model(folder, ktest::quiet()).
inline Quiet& quiet() {
    static Quiet q;
    return q;
}

}  // namespace ktest
