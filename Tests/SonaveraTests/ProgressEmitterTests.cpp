#include "Sonavera/Shared/ProgressEmitter.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

std::vector<double> drain(sonavera::ProgressStream& stream) {
    std::vector<double> values;
    while (auto value = stream.next()) values.push_back(*value);
    return values;
}

TEST(ProgressEmitter, ASessionReadsZeroTheClampedReportsThenOne) {
    sonavera::ProgressEmitter emitter;
    emitter.report(0.3);  // idle: nothing
    const auto stream = emitter.ensureSession();
    EXPECT_EQ(emitter.ensureSession(), stream);  // the same sequence, 0.0 once
    emitter.report(0.25);
    emitter.report(1.7);
    emitter.report(-0.2);
    emitter.finishSession();
    emitter.finishSession();
    emitter.failSession(std::make_exception_ptr(std::runtime_error("late")));
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 0.25, 1.0, 0.0, 1.0}));
    EXPECT_FALSE(emitter.isActive());
}

TEST(ProgressEmitter, AFailedSessionEndsWithItsErrorAndTheNextStartsOver) {
    sonavera::ProgressEmitter emitter;
    const auto first = emitter.ensureSession();
    emitter.report(0.5);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("decoder failed")));
    EXPECT_EQ(first->next(), 0.0);
    EXPECT_EQ(first->next(), 0.5);
    EXPECT_THROW(first->next(), std::runtime_error);

    const auto second = emitter.ensureSession();
    EXPECT_NE(second, first);
    emitter.finishSession();
    EXPECT_EQ(drain(*second), (std::vector<double>{0.0, 1.0}));
}

TEST(ProgressEmitter, AReaderNeverOutlivesTheEmitterWaiting) {
    std::shared_ptr<sonavera::ProgressStream> stream;
    {
        sonavera::ProgressEmitter emitter;
        stream = emitter.ensureSession();
        emitter.report(0.5);
    }
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 0.5}));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
