/* Routines and state of hyphenation patterns and exceptions, line breaking, protrusion, reconstitution, justification, shared with the
 * other stages of the engine. */
#pragma once
