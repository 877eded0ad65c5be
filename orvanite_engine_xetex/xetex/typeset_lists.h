/* Routines and state of character loop, TFM fonts, box packaging, box commands, glue, kerns, penalties, insertions, discretionaries, accents, TeX--XeT copies, shared with the
 * other stages of the engine. */
#pragma once
