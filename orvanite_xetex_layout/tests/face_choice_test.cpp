// The face a name means when several faces answer it: one row per case,
// the faces in registration order and the one a plain request takes.
#include <gtest/gtest.h>

#include <vector>

#include "../src/face_choice.hpp"

namespace {

using ovxl::FaceStyle;

// Each row fixes one rule of plain_face, and the order of faces within a row matters because ties
// go to the earlier index. In the light and medium row both score 100 * 100 = 10,000, so index 0
// is expected.
TEST(PlainFace, takes_the_upright_regular_face_of_those_that_answer_a_name) {
    const FaceStyle regular{400, 5, 0, false, false};
    // 212 is what a 12 degree lean becomes, 1000 times its tangent. This face has both a slant and
    // the italic flag; two rows below set just one of them.
    const FaceStyle oblique{400, 5, 212, false, true};
    const FaceStyle bold{700, 5, 0, true, false};
    const struct Row {
        const char* what;
        std::vector<FaceStyle> faces;
        std::size_t want;
    } rows[] = {
        {"one face answers", {oblique}, 0},
        {"the oblique file comes first by name (Fira Mono)", {oblique, regular}, 1},
        {"the regular file comes first", {regular, oblique}, 0},
        {"an upright bold before a slanted regular", {oblique, bold}, 1},
        {"the regular weight before medium and bold", {{500, 5, 0, false, false}, bold, regular}, 2},
        {"a light face is as far as a medium one from regular: the first", {{300, 5, 0, false, false}, {500, 5, 0, false, false}}, 0},
        {"the normal width before a condensed one", {{400, 3, 0, false, false}, regular}, 1},
        {"an italic flag alone is not upright", {{400, 5, 0, false, true}, regular}, 1},
        {"a slant alone is not upright", {{400, 5, -120, false, false}, regular}, 1},
        {"no weight classes: the bold flag tells", {{0, 0, 0, true, false}, {0, 0, 0, false, false}}, 1},
        {"equal faces: the first", {regular, regular}, 0},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the row's text tells which case
    // failed.
    for (const Row& r : rows) EXPECT_EQ(ovxl::plain_face(r.faces), r.want) << r.what;
}

} // namespace
