/* Routines and state of native fonts and the layout library's C interface, shared with the
 * other stages of the engine. */
#pragma once
