// The icons, drawn from shapes in a unit square (x to the right, y downwards, 0 to 1) so that both sizes
// come from one drawing; each pixel is sampled 4x4 times for smooth edges.
//   program:          a key cap with a lightning bolt (the hotkeys)
//   brightness down:  a small, dim sun with short rays
//   brightness up:    a large, bright sun with long rays
//   volume low:       a speaker with one sound wave
//   volume high:      a speaker with three sound waves
//   volume mute:      a grey speaker crossed out in red
#include "LumoIcons.h"

#include "Resource.h"

#include <cmath>
#include <functional>
#include <numbers>
#include <optional>

namespace Hotkey::LumoController {

namespace {

struct Colour {
    BYTE r, g, b;
};

// The colour of a point of the drawing, or nothing where it is transparent.
using Drawing = std::function<std::optional<Colour>(double x, double y)>;

constexpr Colour kWhite{0xFF, 0xFF, 0xFF};
constexpr Colour kKeyBlue{0x1E, 0x5A, 0xB4};
constexpr Colour kBolt{0xFF, 0xD2, 0x28};
constexpr Colour kDimSun{0x9A, 0x8A, 0x50};
constexpr Colour kBrightSun{0xFF, 0xC8, 0x1E};
constexpr Colour kSpeaker{0x30, 0x30, 0x38};
constexpr Colour kWave{0x28, 0x8C, 0x3C};
constexpr Colour kMutedSpeaker{0x80, 0x80, 0x88};
constexpr Colour kMuteRed{0xD8, 0x20, 0x20};

double Distance(double x, double y, double cx, double cy) {
    return std::hypot(x - cx, y - cy);
}

// Inside the triangle a, b, c (any winding).
bool InTriangle(double x, double y, double ax, double ay, double bx, double by, double cx, double cy) {
    auto side = [](double px, double py, double qx, double qy, double rx, double ry) {
        return (qx - px) * (ry - py) - (qy - py) * (rx - px);
    };
    const double d1 = side(ax, ay, bx, by, x, y);
    const double d2 = side(bx, by, cx, cy, x, y);
    const double d3 = side(cx, cy, ax, ay, x, y);
    const bool negative = d1 < 0 || d2 < 0 || d3 < 0;
    const bool positive = d1 > 0 || d2 > 0 || d3 > 0;
    return !(negative && positive);
}

// Within `half` of the segment from (ax, ay) to (bx, by).
bool NearSegment(double x, double y, double ax, double ay, double bx, double by, double half) {
    const double dx = bx - ax, dy = by - ay;
    double t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy);
    t = std::fmax(0.0, std::fmin(1.0, t));
    return Distance(x, y, ax + t * dx, ay + t * dy) <= half;
}

Drawing KeyCap() {
    return [](double x, double y) -> std::optional<Colour> {
        // A rounded square key with a bolt.
        const double inset = 0.06, radius = 0.16;
        const double qx = std::fmax(std::fabs(x - 0.5) - (0.5 - inset - radius), 0.0);
        const double qy = std::fmax(std::fabs(y - 0.5) - (0.5 - inset - radius), 0.0);
        if (std::hypot(qx, qy) > radius)
            return std::nullopt;
        if (InTriangle(x, y, 0.58, 0.16, 0.30, 0.56, 0.52, 0.56) ||
            InTriangle(x, y, 0.48, 0.46, 0.70, 0.46, 0.42, 0.86))
            return kBolt;
        const bool rim = std::hypot(qx, qy) > radius - 0.05 || std::fabs(x - 0.5) > 0.5 - inset - 0.05 ||
                         std::fabs(y - 0.5) > 0.5 - inset - 0.05;
        return rim ? kWhite : kKeyBlue;
    };
}

// A sun: a disc and eight rays from `rayInner` to `rayOuter` (distances from the centre).
Drawing Sun(double disc, double rayInner, double rayOuter, double rayHalfWidth, Colour colour) {
    return [=](double x, double y) -> std::optional<Colour> {
        if (Distance(x, y, 0.5, 0.5) <= disc)
            return colour;
        for (int i = 0; i < 8; ++i) {
            const double a = i * std::numbers::pi / 4;
            if (NearSegment(x, y, 0.5 + rayInner * std::cos(a), 0.5 + rayInner * std::sin(a),
                            0.5 + rayOuter * std::cos(a), 0.5 + rayOuter * std::sin(a), rayHalfWidth))
                return colour;
        }
        return std::nullopt;
    };
}

// A speaker facing right, with `waves` arcs in front of it (0 to 3), or crossed out.
Drawing Speaker(int waves, bool muted) {
    return [=](double x, double y) -> std::optional<Colour> {
        if (muted && (NearSegment(x, y, 0.52, 0.30, 0.92, 0.70, 0.055) ||
                      NearSegment(x, y, 0.52, 0.70, 0.92, 0.30, 0.055)))
            return kMuteRed;
        const Colour body = muted ? kMutedSpeaker : kSpeaker;
        if (x >= 0.08 && x <= 0.24 && y >= 0.36 && y <= 0.64)
            return body;
        if (x >= 0.24 && x <= 0.46 && std::fabs(y - 0.5) <= 0.14 + (x - 0.24) * (0.36 - 0.14) / 0.22)
            return body;
        const double d = Distance(x, y, 0.40, 0.5);
        const bool inFront = x > 0.46 && std::fabs(y - 0.5) < (x - 0.40) * 1.1;
        for (int i = 0; i < waves && inFront; ++i)
            if (std::fabs(d - (0.20 + i * 0.14)) <= 0.04)
                return kWave;
        return std::nullopt;
    };
}

Drawing DrawingOf(UINT uResourceId) {
    switch (uResourceId) {
    case IDI_LUMOCONTROLLER:
        return KeyCap();
    case IDI_BRIGHTNESS_DOWN:
        return Sun(0.14, 0.22, 0.30, 0.035, kDimSun);
    case IDI_BRIGHTNESS_UP:
        return Sun(0.20, 0.28, 0.47, 0.045, kBrightSun);
    case IDI_VOLUME_HIGH:
        return Speaker(3, false);
    case IDI_VOLUME_LOW:
        return Speaker(1, false);
    case IDI_VOLUME_MUTE:
        return Speaker(0, true);
    default:
        return {};
    }
}

void Put16(std::vector<BYTE>& out, unsigned value) {
    out.push_back(static_cast<BYTE>(value));
    out.push_back(static_cast<BYTE>(value >> 8));
}

void Put32(std::vector<BYTE>& out, unsigned value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

// One image of an icon file: the bitmap header (twice the height: colour and mask), the BGRA rows bottom
// up, then the mask rows (1 for transparent), each padded to 4 bytes.
std::vector<BYTE> RenderImage(const Drawing& drawing, int size) {
    constexpr int kSamples = 4;
    std::vector<BYTE> pixels;
    std::vector<bool> transparent;
    for (int row = size - 1; row >= 0; --row) {
        for (int column = 0; column < size; ++column) {
            double r = 0, g = 0, b = 0;
            int covered = 0;
            for (int sy = 0; sy < kSamples; ++sy)
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double x = (column + (sx + 0.5) / kSamples) / size;
                    const double y = (row + (sy + 0.5) / kSamples) / size;
                    if (auto colour = drawing(x, y)) {
                        r += colour->r;
                        g += colour->g;
                        b += colour->b;
                        ++covered;
                    }
                }
            const BYTE alpha = static_cast<BYTE>(covered * 255 / (kSamples * kSamples));
            auto channel = [covered](double sum) {
                return static_cast<BYTE>(covered ? std::lround(sum / covered) : 0);
            };
            pixels.insert(pixels.end(), {channel(b), channel(g), channel(r), alpha});
            transparent.push_back(alpha == 0);
        }
    }
    const int maskStride = ((size + 31) / 32) * 4;
    std::vector<BYTE> image;
    Put32(image, 40);                              // biSize
    Put32(image, static_cast<unsigned>(size));     // biWidth
    Put32(image, static_cast<unsigned>(size * 2)); // biHeight: colour and mask
    Put16(image, 1);                               // biPlanes
    Put16(image, 32);                              // biBitCount
    Put32(image, 0);                               // biCompression: BI_RGB
    Put32(image, static_cast<unsigned>(pixels.size() + maskStride * size));
    for (int i = 0; i < 4; ++i)
        Put32(image, 0); // resolution and colour counts
    image.insert(image.end(), pixels.begin(), pixels.end());
    for (int row = 0; row < size; ++row) {
        std::vector<BYTE> mask(static_cast<size_t>(maskStride), 0);
        for (int column = 0; column < size; ++column)
            if (transparent[static_cast<size_t>(row * size + column)])
                mask[static_cast<size_t>(column / 8)] |= static_cast<BYTE>(0x80 >> (column % 8));
        image.insert(image.end(), mask.begin(), mask.end());
    }
    return image;
}

} // namespace

std::vector<BYTE> DrawIconFile(UINT uResourceId) {
    Drawing drawing = DrawingOf(uResourceId);
    if (!drawing)
        return {};
    constexpr int kSizes[] = {32, 16};
    std::vector<std::vector<BYTE>> images;
    for (int size : kSizes)
        images.push_back(RenderImage(drawing, size));
    std::vector<BYTE> file;
    Put16(file, 0);                                    // reserved
    Put16(file, 1);                                    // type: icon
    Put16(file, static_cast<unsigned>(images.size())); // image count
    unsigned offset = static_cast<unsigned>(6 + 16 * images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        file.push_back(static_cast<BYTE>(kSizes[i])); // width
        file.push_back(static_cast<BYTE>(kSizes[i])); // height
        file.push_back(0);                            // colour count
        file.push_back(0);                            // reserved
        Put16(file, 1);                               // planes
        Put16(file, 32);                              // bits per pixel
        Put32(file, static_cast<unsigned>(images[i].size()));
        Put32(file, offset);
        offset += static_cast<unsigned>(images[i].size());
    }
    for (const auto& image : images)
        file.insert(file.end(), image.begin(), image.end());
    return file;
}

} // namespace Hotkey::LumoController
