/*
 * Tests HubListing in two roles: as a filter that decides which hub directories are walked and
 * which files are kept, given an optional sub-path and a list of required folder prefixes, and as
 * a parser that turns a JSON listing body into entries. The parse tests check three outcomes:
 * malformed or escaping entries are dropped silently, bodies of the wrong shape raise
 * invalidResponse, and sizes above maxListedSize raise invalidListing naming the file.
 */
#include "Vocalith/DownloadUtils.hpp"
#include "Vocalith/HubListing.hpp"

#include <gtest/gtest.h>

using vocalith::HubListing;

TEST(HubListingTest, FilterWithoutSubPath) {
    // The prefixes end in a slash, so they match whole path segments. That is why
    // "Encoder.mlmodelcX/coremldata.bin" is neither entered nor kept while
    // "Encoder.mlmodelc/weights" is.
    const HubListing filter(std::nullopt, {"Encoder.mlmodelc/", "encoder/encoder_int8.mlmodelc/"});
    const struct { const char* path; bool enters; bool keeps; } cases[] = {
        {"Encoder.mlmodelc", true, false},
        {"Encoder.mlmodelc/weights", true, true},
        {"encoder", true, false},  // leads to a required prefix
        {"Decoder.mlmodelc", false, false},
        {"Encoder.mlmodelc/weights/weight.bin", true, true},
        {"config.json", false, true},
        {"docs/notes.txt", false, true},
        {"README.md", false, false},
        {"Encoder.mlmodelcX/coremldata.bin", false, false},
    };
    // Without a sub-path, a directory is entered when it leads to or lies inside a required
    // prefix. Files are kept inside a prefix, and some files outside one (config.json,
    // docs/notes.txt) are kept too, while README.md is not.
    for (const auto& c : cases) {
        EXPECT_EQ(filter.entersDirectory(c.path), c.enters) << c.path;
        EXPECT_EQ(filter.keepsFile(c.path), c.keeps) << c.path;
    }
    // With no required prefixes, the filter enters every directory and keeps every file.
    const HubListing everything(std::nullopt, {});
    EXPECT_TRUE(everything.entersDirectory("any"));
    EXPECT_TRUE(everything.keepsFile("any/file.md"));
}

TEST(HubListingTest, FilterWithSubPath) {
    // With a sub-path, only the sub-path's ancestors and everything below it are entered. No file
    // outside it is kept, even config.json.
    const HubListing filter(std::string("optimized/ami"), {"optimized/ami/100ms/ls_eend_ami_100ms.mlmodelc/"});
    const struct { const char* path; bool enters; bool keeps; } cases[] = {
        {"optimized", true, false},
        {"optimized/ami", true, false},
        {"optimized/ami/200ms", true, false},  // everything below the sub-path is entered
        {"optimized/ch", false, false},
        {"optimized/ami/config.json", true, true},
        {"optimized/ami/tokenizer.model", true, true},
        {"optimized/ami/200ms/x.bin", true, true},
        {"optimized/ami/notes.txt", true, false},
        {"optimized/ami/100ms/ls_eend_ami_100ms.mlmodelc/model.mil", true, true},
        {"config.json", false, false},  // outside the sub-path
    };
    // Dotless paths in this table are directories, so entersDirectory is checked only for them.
    // keepsFile is checked for every row.
    for (const auto& c : cases) {
        EXPECT_EQ(filter.keepsFile(c.path), c.keeps) << c.path;
        if (std::string_view(c.path).find('.') == std::string_view::npos) {
            EXPECT_EQ(filter.entersDirectory(c.path), c.enters) << c.path;
        }
    }
}

TEST(HubListingTest, ParsingKeepsOnlyWellFormedEntriesInsideTheRepository) {
    const auto entries = HubListing::parse(R"([
        {"type":"file","path":"a.json","size":12},
        {"type":"file","path":"b.json","size":"12"},
        {"type":"file","path":"c.json"},
        {"type":"directory","path":"d"},
        {"type":"file","path":5},
        {"path":"no-type.json"},
        {"type":"file","path":"../up.json","size":1},
        {"type":"file","path":"d/../../up.json","size":1},
        {"type":"file","path":"/etc/passwd","size":1},
        {"type":"file","path":"d/..hidden","size":3}
    ])");
    // Five of the ten entries survive. Dropped are the non-string path, the entry without a type,
    // both paths that climb out with "..", and the absolute path. "d/..hidden" stays because ".."
    // is refused only as a whole segment.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].size, 12);
    // A size given as a string, or not given at all, is stored as -1 rather than rejecting the
    // entry.
    EXPECT_EQ(entries[1].size, -1);
    EXPECT_EQ(entries[2].size, -1);
    EXPECT_EQ(entries[3].type, "directory");
    EXPECT_EQ(entries[4].path, "d/..hidden");

    using HubError = vocalith::DownloadUtils::HuggingFaceDownloadError;
    // Each of these bodies is valid JSON but is not an array of entry objects, so the whole
    // listing fails as invalidResponse.
    for (const char* body : {R"({"error":"x"})", "[1, 2]", "\"text\""}) {
        try {
            HubListing::parse(body);
            ADD_FAILURE() << body;
        } catch (const HubError& error) {
            EXPECT_EQ(error.kind(), HubError::Case::invalidResponse) << body;
        }
    }
    // Truncated JSON throws as well; the kind of error is not checked here.
    EXPECT_ANY_THROW(HubListing::parse("[{"));
    EXPECT_TRUE(HubListing::parse("[]").empty());
}

// Sizes beyond any model file (near the signed limit, or beyond it, which would wrap around)
// make the listing invalid instead of overflowing the byte count.
TEST(HubListingTest, AbsurdSizesAreRefused) {
    using HubError = vocalith::DownloadUtils::HuggingFaceDownloadError;
    // The last value is exactly one more than the size accepted at the end of this test.
    for (const char* size : {"9223372036854775807", "18446744073709551615", "281474976710657"}) {
        try {
            HubListing::parse(std::string(R"([{"type":"file","path":"w.bin","size":)") + size + "}]");
            ADD_FAILURE() << size;
        } catch (const HubError& error) {
            EXPECT_EQ(error.kind(), HubError::Case::invalidListing) << size;
            EXPECT_EQ(error.path(), "w.bin");
            // The message names the path and repeats the listed size as it appeared in the body.
            EXPECT_EQ(std::string(error.what()),
                      std::string("Invalid listing of w.bin: a listed size of ") + size + " bytes is beyond any model file");
        }
    }
    // The boundary value itself parses, so maxListedSize is inclusive.
    EXPECT_EQ(HubListing::parse(R"([{"type":"file","path":"w.bin","size":281474976710656}])").at(0).size,
              HubListing::maxListedSize);
}
