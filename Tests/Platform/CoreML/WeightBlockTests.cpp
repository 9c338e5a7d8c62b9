// Packed weights: a block of 2 MB or more lies in memory of its own, on a huge-page boundary,
// advised for transparent huge pages (so a load takes a fault per 2 MB); a smaller one comes
// from the heap; every slice is aligned, in bounds and apart from the others.
#include "TestBundle.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/WeightBlock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace coreml;
using namespace coreml::testing;

namespace {

bool transparentHugePagesBuiltIn() { return std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled"); }

// Bytes of this process's mappings that carry the huge-page advice ("hg" among their flags);
// with `at`, only the mapping holding that address.
std::size_t advisedBytes(const void* at = nullptr) {
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    std::uintptr_t begin = 0, end = 0;
    std::size_t total = 0;
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    while (std::getline(maps, line)) {
        if (line.rfind("VmFlags:", 0) == 0) {
            const bool counted = at == nullptr || (address >= begin && address < end);
            if (counted && (line + " ").find(" hg ") != std::string::npos) total += end - begin;
            continue;
        }
        char dash = 0;
        std::istringstream header(line);
        std::uintptr_t first = 0, last = 0;
        if (header >> std::hex >> first >> dash >> last && dash == '-') begin = first, end = last;
    }
    return total;
}

dnnl::memory::desc plain(int64_t rows, int64_t columns) {
    return dnnl::memory::desc({rows, columns}, dnnl::memory::data_type::f32, dnnl::memory::format_tag::ab);
}

}  // namespace

TEST(WeightBlockTest, LargeBlocksAreAdvisedForHugePagesAndSlicesStayApart) {
    if (!transparentHugePagesBuiltIn()) GTEST_SKIP() << "no transparent huge pages in this kernel";
    const std::vector<dnnl::memory::desc> layouts = {plain(1024, 1000), plain(3, 5), plain(1024, 700)};
    const WeightBlock block(layouts);
    ASSERT_TRUE(block.onHugePages());
    ASSERT_EQ(block.slices().size(), layouts.size());
    const auto* first = static_cast<const char*>(block.slices()[0].get_data_handle());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % (2u << 20), 0u);
    EXPECT_GE(advisedBytes(first), std::size_t{4} << 20);
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        auto* data = static_cast<char*>(block.slices()[i].get_data_handle());
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 4096, 0u);
        std::memset(data, static_cast<int>(i + 1), layouts[i].get_size());
    }
    // Each slice still holds what was written into it: none overlaps the next.
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        const auto* data = static_cast<const unsigned char*>(block.slices()[i].get_data_handle());
        EXPECT_EQ(data[0], i + 1);
        EXPECT_EQ(data[layouts[i].get_size() - 1], i + 1);
    }
}

TEST(WeightBlockTest, SmallBlocksComeFromTheHeap) {
    const WeightBlock block({plain(24, 24), plain(1, 1)});
    EXPECT_FALSE(block.onHugePages());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.slices()[1].get_data_handle()) % 4096, 0u);
}

TEST(WeightBlockTest, AModelsPackedWeightsAreAdvisedAndGiveThatMemoryBackWithTheModel) {
    if (!transparentHugePagesBuiltIn()) GTEST_SKIP() << "no transparent huge pages in this kernel";
    TestBundle bundle;
    const std::string t = "tensor<fp32, [1024, 1024]>";
    const std::string body = "        " + t + " W = const()[name = string(\"W\"), val = " + t + "(" +
                             bundle.fp32Blob(std::vector<float>(1024 * 1024, 0.5f)) + ")];\n"
                             "        tensor<fp32, [5, 1024]> y = linear(x = x, weight = W);";
    const auto path = bundle.write(shortProgram("tensor<fp32, [5, 1024]> x", body));
    const std::size_t before = advisedBytes();
    {
        const auto model = MLModel::load(path);
        EXPECT_GE(advisedBytes(), before + (std::size_t{2} << 20));
    }
    EXPECT_EQ(advisedBytes(), before);
}
