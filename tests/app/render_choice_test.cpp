/*
 * Checks by table which OpenGL renderer names count as drawing done by the processor.
 */
#include "app/render_choice.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(RenderChoice, OnlyProcessorRasterizedOpenGLIsSoftware) {
    const struct {
        const char* renderer;
        bool software;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"GDI Generic", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"NVIDIA GeForce GTX 1050/PCIe/SSE2", false},
        {"AMD Radeon Pro 560 OpenGL Engine", false},
        {"", false},
    };
    // The empty name in the last row must give false: without a name, software drawing is not
    // assumed. The name is printed to identify a failing row.
    for (const auto& c : cases)
        EXPECT_EQ(is_software_opengl(QString::fromLatin1(c.renderer)), c.software) << c.renderer;
}

}  // namespace
}  // namespace kelvo
