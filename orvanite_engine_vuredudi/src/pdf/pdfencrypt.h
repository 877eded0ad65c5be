/* The standard security handler: file key and password entries from the
 * passwords, permissions and document ID; the encryption and extension
 * dictionaries; encryption of the strings and streams of each object the
 * writer writes. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pdf/pdfobj.h"

struct security_handler;

security_handler *pdf_enc_init(const unsigned char *id, int keybits, int32_t perm,
                               const char *opasswd, const char *upasswd, int use_aes,
                               int encrypt_metadata);
void pdf_enc_close(security_handler **p_handler);
pdf_obj *pdf_enc_get_encrypt_dict(security_handler *handler);
pdf_obj *pdf_enc_get_extension_dict(security_handler *handler);
void pdf_enc_set_label(security_handler *handler, uint32_t label);
void pdf_enc_set_generation(security_handler *handler, unsigned int generation);
/* *cipher is a new buffer (free()) of *cipher_len bytes. */
void pdf_encrypt_data(security_handler *handler, const unsigned char *plain, size_t plain_len,
                      unsigned char **cipher, size_t *cipher_len);
