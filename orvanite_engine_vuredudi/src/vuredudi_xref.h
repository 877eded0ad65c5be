/* Declarations one module of the converter needed from another before the
 * owning header had them. Kept only until the owner declares them. */
#pragma once
