/* Declarations one module of the converter needed from another before the
 * owning header had them. Kept only until the owner declares them. */
#pragma once
/* owner: document module; needed by the PDF writer for the encryption extension */
struct pdf_obj;
pdf_obj *pdf_doc_get_dictionary(const char *category);
/* request from the run (vuredudi.cpp) to the messages module: every run calls
 * shut_up() first; the cached standard-output handle must be forgotten there,
 * because the next run's bridge state can live at the same address as the
 * last one (a second conversion in one process then writes to a handle of a
 * finished run and the bridge stops the process). */
void shut_up(int quietness);
