// The window picture is drawn on the processor exactly when the renderer has no graphics card
// behind it, unless the player asked for one path; the renderer strings are those Mesa and the
// vendors' drivers report.
#include "display/picture_path.h"

#include <gtest/gtest.h>

TEST(PicturePath, ChosenFromTheRenderer) {
    struct PathCase {
        const char* why;
        PicturePath asked;
        bool accelerated;
        const char* gl_renderer;
        PicturePath expected;
    };
    const PathCase cases[] = {
        {"SDL's software renderer", PicturePath::Auto, false, "", PicturePath::Cpu},
        {"Xvfb: OpenGL through llvmpipe", PicturePath::Auto, true,
         "llvmpipe (LLVM 15.0.6, 256 bits)", PicturePath::Cpu},
        {"softpipe", PicturePath::Auto, true, "softpipe", PicturePath::Cpu},
        {"swrast, named in capitals", PicturePath::Auto, true, "Mesa X11 Software Rasterizer",
         PicturePath::Cpu},
        {"a real card", PicturePath::Auto, true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)",
         PicturePath::Gpu},
        {"an accelerated renderer without OpenGL (Direct3D, Metal)", PicturePath::Auto, true, "",
         PicturePath::Gpu},
        {"the card forced on llvmpipe", PicturePath::Gpu, true, "llvmpipe", PicturePath::Gpu},
        {"the processor forced on a real card", PicturePath::Cpu, true, "NVIDIA GeForce",
         PicturePath::Cpu},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(chosen_picture_path(c.asked, c.accelerated, c.gl_renderer), c.expected);
    }
}
