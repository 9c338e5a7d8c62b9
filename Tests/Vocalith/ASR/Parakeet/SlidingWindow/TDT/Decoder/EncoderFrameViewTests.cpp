/*
 * Checks that EncoderFrameView copies one frame of a float32 encoder output into a strided buffer,
 * whether the output is [1, hidden, frames] or [1, frames, hidden], and that it follows padded
 * strides. It also checks that the view throws processingFailed ASRErrors for shapes, types,
 * indices and strides it cannot handle. It also checks that
 * TdtModelInference::normalizeDecoderProjection turns either projection layout into the same [1,
 * 640, 1] step. Each element's value encodes its frame and unit, so a copy can be checked without
 * knowing the layout, and thrown errors are reduced to their messages for comparison.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace vocalith;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::MLMultiArrayPtr;

namespace {

// Value of hidden unit h of frame t, the same in either layout.
float valueAt(int64_t t, int64_t h) { return static_cast<float>(t * 1000 + h); }

// Stores valueAt(t, h) at the flat index of the chosen layout, so both layouts hold the same (t,
// h) values: with 1024 units and 188 frames, t = 149, h = 2 sits at 2 * 188 + 149 = 525
// hidden-first and at 149 * 1024 + 2 = 152578 frame-first.
MLMultiArrayPtr encoderOutput(bool hiddenFirst, int64_t hidden, int64_t frames) {
    auto array = MLMultiArray::make(hiddenFirst ? std::vector<int64_t>{1, hidden, frames}
                                                : std::vector<int64_t>{1, frames, hidden},
                                    MLMultiArrayDataType::float32);
    for (int64_t t = 0; t < frames; ++t) {
        for (int64_t h = 0; h < hidden; ++h) {
            array->setFloatValue(hiddenFirst ? h * frames + t : t * hidden + h, valueAt(t, h));
        }
    }
    return array;
}

// Returning "no error" when nothing throws turns a missing rejection into a message mismatch;
// exceptions other than ASRError are not caught and fail the test themselves.
std::string processingMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
        return error.message();
    }
    return "no error";
}

}  // namespace

TEST(EncoderFrameViewTest, BothLayoutsCopyTheSameFrames) {
    for (bool hiddenFirst : {true, false}) {
        // The array holds 188 frames but the view is given 150, so count() follows the given
        // length and frame 149 is the last valid one.
        const EncoderFrameView view(encoderOutput(hiddenFirst, 1024, 188), 150, 1024);
        EXPECT_EQ(view.count(), 150);
        EXPECT_EQ(view.timeAxis(), hiddenFirst ? 2 : 1);
        EXPECT_EQ(view.hiddenAxis(), hiddenFirst ? 1 : 2);
        for (int64_t stride : {1, 3}) {
            // Prefilled with -1 so skipped slots stay recognisable; with stride 3 only indices 0,
            // 3, ..., 3069 are written.
            std::vector<float> destination(static_cast<size_t>(1024 * stride), -1.0f);
            view.copyFrame(149, destination.data(), stride);
            for (int64_t h = 0; h < 1024; ++h) ASSERT_EQ(destination[static_cast<size_t>(h * stride)], valueAt(149, h));
            if (stride == 3) {
                EXPECT_EQ(destination[1], -1.0f);  // the gaps stay untouched
            }
        }
    }
}

TEST(EncoderFrameViewTest, PaddedRowsAreReadThroughTheirStrides) {
    // [1, 4, 3] in memory whose rows are padded to 8 elements.
    std::vector<float> memory(32, -9.0f);
    // Element (0, h, t) lives at h * 8 + t, leaving five padding slots per row; a view assuming
    // contiguous rows would read frame 2 of unit 1 at 1 * 3 + 2 = 5, a -9 slot, instead of at 10.
    for (int h = 0; h < 4; ++h) {
        for (int t = 0; t < 3; ++t) memory[static_cast<size_t>(h * 8 + t)] = valueAt(t, h);
    }
    auto array = MLMultiArray::make({1, 4, 3}, MLMultiArrayDataType::float32, {32, 8, 1}, memory.data(), {});
    const EncoderFrameView view(array, 3, 4);
    std::vector<float> frame(4);
    view.copyFrame(2, frame.data(), 1);
    EXPECT_EQ(frame, (std::vector<float>{valueAt(2, 0), valueAt(2, 1), valueAt(2, 2), valueAt(2, 3)}));
}

TEST(EncoderFrameViewTest, RejectsWhatItCannotRead) {
    const struct { std::function<void()> action; std::string message; } cases[] = {
        {[] { EncoderFrameView(MLMultiArray::make({1, 1024}, MLMultiArrayDataType::float32), 1, 1024); },
         "Invalid encoder output shape: [1, 1024]"},
        {[] { EncoderFrameView(MLMultiArray::make({2, 1024, 188}, MLMultiArrayDataType::float32), 188, 1024); },
         "Unsupported batch dimension: 2"},
        {[] { EncoderFrameView(MLMultiArray::make({1, 512, 188}, MLMultiArrayDataType::float32), 188, 1024); },
         "Encoder hidden size mismatch: [1, 512, 188], expected 1024"},
        {[] { EncoderFrameView(MLMultiArray::make({1, 1024, 188}, MLMultiArrayDataType::float32), 0, 1024); },
         "Encoder output has no frames"},
        {[] { EncoderFrameView(MLMultiArray::make({1, 8, 4}, MLMultiArrayDataType::float16), 4, 8); },
         "Unsupported encoder output type: Float16"},
        {[] {
             // The array has 4 frames but the view is given 3, so index 3 fails on the view's
             // count, not on the array's extent.
             const EncoderFrameView view(encoderOutput(true, 8, 4), 3, 8);
             std::vector<float> out(8);
             view.copyFrame(3, out.data(), 1);
         },
         "Encoder frame index out of range: 3"},
        {[] {
             const EncoderFrameView view(encoderOutput(true, 8, 4), 3, 8);
             std::vector<float> out(8);
             view.copyFrame(-1, out.data(), 1);
         },
         "Encoder frame index out of range: -1"},
        {[] {
             // A stride of 2^40 would put unit 7 at 7 * 2^40, far past the 8-element buffer, so
             // the view must refuse it.
             const EncoderFrameView view(encoderOutput(true, 8, 4), 3, 8);
             std::vector<float> out(8);
             view.copyFrame(0, out.data(), int64_t{1} << 40);
         },
         "Destination stride exceeds supported range"},
    };
    for (const auto& c : cases) EXPECT_EQ(processingMessage(c.action), c.message);
}

TEST(DecoderProjectionTest, BothLayoutsNormalizeToTheSameStep) {
    auto rowLayout = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
    auto columnLayout = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
    // Both arrays hold i * 0.5 at flat index i, and a dimension of 1 does not change flat order,
    // so both must normalize to identical data ending in 639 * 0.5 = 319.5.
    for (int i = 0; i < 640; ++i) {
        rowLayout->setFloatValue(i, static_cast<float>(i) * 0.5f);
        columnLayout->setFloatValue(i, static_cast<float>(i) * 0.5f);
    }
    // A null destination makes the call allocate the [1, 640, 1] result; a given destination is
    // filled and returned as the same pointer.
    const auto fromRow = TdtModelInference::normalizeDecoderProjection(*rowLayout, nullptr);
    const auto destination = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
    const auto fromColumn = TdtModelInference::normalizeDecoderProjection(*columnLayout, destination);
    EXPECT_EQ(fromColumn, destination);
    EXPECT_EQ(fromRow->shape(), (std::vector<int64_t>{1, 640, 1}));
    EXPECT_EQ(fromRow->toFloatVector(), fromColumn->toFloatVector());
    EXPECT_EQ(fromRow->floatValue(639), 319.5f);
}

TEST(DecoderProjectionTest, RejectsIllShapedProjectionsAndDestinations) {
    const auto f32 = MLMultiArrayDataType::float32;
    // The [1, 2, 640] case reports the time axis rather than a hidden size mismatch, and the last
    // case shows a caller's destination is shape-checked too.
    const struct { std::function<void()> action; std::string message; } cases[] = {
        {[&] { TdtModelInference::normalizeDecoderProjection(*MLMultiArray::make({1, 2, 640}, f32), nullptr); },
         "Decoder projection time axis must be 1: [1, 2, 640]"},
        {[&] { TdtModelInference::normalizeDecoderProjection(*MLMultiArray::make({640}, f32), nullptr); },
         "Invalid decoder projection rank: [640]"},
        {[&] { TdtModelInference::normalizeDecoderProjection(*MLMultiArray::make({2, 1, 640}, f32), nullptr); },
         "Unsupported decoder batch dimension: 2"},
        {[&] { TdtModelInference::normalizeDecoderProjection(*MLMultiArray::make({1, 1, 320}, f32), nullptr); },
         "Decoder projection hidden size mismatch: [1, 1, 320]"},
        {[&] {
             TdtModelInference::normalizeDecoderProjection(*MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::int32),
                                                           nullptr);
         },
         "Unsupported decoder projection type: Int32"},
        {[&] {
             TdtModelInference::normalizeDecoderProjection(*MLMultiArray::make({1, 1, 640}, f32),
                                                           MLMultiArray::make({1, 640, 2}, f32));
         },
         "Prepared decoder step shape mismatch: 1x640x2"},
    };
    for (const auto& c : cases) EXPECT_EQ(processingMessage(c.action), c.message);
}
