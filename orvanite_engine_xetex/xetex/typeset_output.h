/* Routines and state of extensions and whatsits, shipping out, the XDV file, SyncTeX, movement, mixed-direction output, pictures, shared with the
 * other stages of the engine. */
#pragma once
