/* Routines and state of math mode, math lists and their conversion, shared with the
 * other stages of the engine. */
#pragma once
