// Which of several faces that answer one name a request without style
// qualifiers means. A family's regular and oblique files may carry the
// same full name (both of Fira Mono's are "Fira Mono"), so a name alone
// can answer more than one face; the answer is the face a plain request
// asks for, as fontconfig's matching takes it: upright, then regular
// weight, then normal width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovxl {

// What the choice weighs of one face: its OS/2 weight and width classes
// (0 when the font has none), its slant (1000 x the tangent of its angle)
// and its style flags.
struct FaceStyle {
    uint16_t weight = 0, width = 0;
    int16_t slant = 0;
    bool bold = false, italic = false;
};

// The position in `faces` (non-empty, in the order the faces were
// registered) of the face a plain request means: an upright face (no
// italic flag, no slant) before a slanted one, then the weight nearest
// the regular 400, then the width nearest the normal 5; the first of
// equals. A face without weight or width classes counts as regular
// (bold when its bold flag says so) and normal.
std::size_t plain_face(const std::vector<FaceStyle>& faces);

} // namespace ovxl
