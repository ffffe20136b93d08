#pragma once

#include <cstdint>
#include <string>

// What a picture's own bytes say of it: the codec family and its kind (IMX rate, DV kind, VC-3 id), the line
// standard and the aspect. A clip holds pictures of one layout: its first picture (and what the target declares)
// fixes it, and a picture of another is refused, never cut or mixed in.
namespace dorncodec
{

enum class PictureFamily { Unknown, Imx, Dv, Vc3 };

struct PictureLayout {
    PictureFamily family = PictureFamily::Unknown;
    int megabits = 0;    // IMX 30, 40, 50; DV 25, 50, 100; 0 unknown (or not declared)
    uint32_t vc3Id = 0;  // VC-3 compression id
    uint32_t lines = 0;  // IMX 608 or 512 coded lines; DV 576, 480, 1080, 720; 0 unknown
    int hz = 0;          // the rate system: 50 or 60 (59.94); 0 unknown (VC-3 frames state none)
    int aspect = 0;      // 2 4:3, 3 16:9; 0 unknown (VC-3 and high-definition DV have none of their own)
    uint32_t size = 0;   // the picture's bytes
};

// The layout a picture's bytes state: an IMX sequence header, a DV DIF header, a VC-3 frame header.
PictureLayout ReadPictureLayout(const uint8_t* data, uint32_t length);

// Empty when the picture fits the clip; else "picture 6 is IMX 30 (154063 bytes) in an IMX 50 clip": the
// picture's and the clip's layouts named by the first thing that differs. Attributes the clip leaves unknown (0)
// are not compared.
std::string PictureLayoutChange(const PictureLayout& clip, const PictureLayout& picture, int64_t pictureNumber);

}  // namespace dorncodec
