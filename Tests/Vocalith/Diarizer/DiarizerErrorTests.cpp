/*
 * Checks each DiarizerError factory for its case, its what() description and its plainText() form.
 * It also checks that the error can be caught as vocalith::Error and as std::exception.
 */
#include "Vocalith/Diarizer/DiarizerError.hpp"

#include <gtest/gtest.h>

#include <exception>

using vocalith::DiarizerError;

TEST(DiarizerErrorTest, EveryCaseDescriptionAndPlainText) {
    using C = DiarizerError::Case;
    // plainText names the case alone, except for processingFailed, which appends its message in
    // quotes with inner quotes escaped. An empty message still gives empty quotes.
    const struct { DiarizerError error; C errorCase; const char* description; const char* plain; } cases[] = {
        {DiarizerError::processingFailed("bad \"chunk\""), C::processingFailed, "Processing failed: bad \"chunk\"",
         R"(processingFailed("bad \"chunk\""))"},
        {DiarizerError::processingFailed(""), C::processingFailed, "Processing failed: ", R"(processingFailed(""))"},
        {DiarizerError::notInitialized(), C::notInitialized,
         "Diarization system not initialized. Call initialize() first.", "notInitialized"},
        {DiarizerError::modelDownloadFailed(), C::modelDownloadFailed, "Failed to download required models.",
         "modelDownloadFailed"},
        {DiarizerError::modelCompilationFailed(), C::modelCompilationFailed, "Failed to compile CoreML models.",
         "modelCompilationFailed"},
        {DiarizerError::embeddingExtractionFailed(), C::embeddingExtractionFailed,
         "Failed to extract speaker embedding from audio.", "embeddingExtractionFailed"},
        {DiarizerError::invalidAudioData(), C::invalidAudioData, "Invalid audio data provided.", "invalidAudioData"},
        {DiarizerError::memoryAllocationFailed(), C::memoryAllocationFailed, "Failed to allocate ANE-aligned memory.",
         "memoryAllocationFailed"},
        {DiarizerError::invalidArrayBounds(), C::invalidArrayBounds, "Array bounds exceeded for zero-copy view.",
         "invalidArrayBounds"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorCase(), c.errorCase) << c.plain;
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.plainText(), c.plain);
    }
    // message() returns the text given to the factory, and it is empty for cases that take none.
    EXPECT_EQ(DiarizerError::processingFailed("x").message(), "x");
    EXPECT_EQ(DiarizerError::invalidAudioData().message(), "");
}

// Caught through a base-class reference, what() and plainText() still give the thrown case's text.
TEST(DiarizerErrorTest, CaughtAsTheLibraryErrorAndAsStdException) {
    try {
        throw DiarizerError::invalidArrayBounds();
    } catch (const vocalith::Error& error) {
        EXPECT_EQ(error.plainText(), "invalidArrayBounds");
        EXPECT_STREQ(error.what(), "Array bounds exceeded for zero-copy view.");
    }
    // Since it also derives from std::exception, generic handlers catch it.
    EXPECT_THROW(throw DiarizerError::memoryAllocationFailed(), std::exception);
}
