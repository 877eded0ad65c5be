/* Subfont definition (SFD) files: which 16-bit code of a large font each of
 * the 256 codes of an 8-bit subfont stands for. */
#pragma once

#include <stdint.h>

char **sfd_get_subfont_ids(const char *sfd_name, int *num_ids);
int sfd_load_record(const char *sfd_name, const char *subfont_id);
uint16_t lookup_sfd_record(int rec_id, unsigned char c);
void release_sfd_record(void);
