/* Routines and state of the page builder, vertical breaking, \vsplit, marks and alignment, shared with the
 * other stages of the engine. */
#pragma once
