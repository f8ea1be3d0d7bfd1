// SPDX-License-Identifier: MIT
/* Example of libquen: packs a file into an archive in memory, lists the archive and unpacks
 * it in memory again, then checks that the bytes came back. Plain C99 against quen.h only.
 * Usage: archive_in_memory FILE */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quen.h>

/* A growing byte buffer. */
typedef struct {
  unsigned char* bytes;
  size_t size, capacity;
} buffer;

static int reserve(buffer* b, size_t extra) {
  if (b->capacity - b->size >= extra) return 1;
  size_t capacity = (b->capacity + extra) * 2;
  unsigned char* grown = realloc(b->bytes, capacity);
  if (grown == NULL) return 0;
  b->bytes = grown;
  b->capacity = capacity;
  return 1;
}

static int read_file(const char* path, buffer* b) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  for (size_t got = 1; got > 0; b->size += got) {
    if (!reserve(b, 65536)) break;
    got = fread(b->bytes + b->size, 1, 65536, f);
  }
  fclose(f);
  return 1;
}

/* Packs data as the stored entry name, then an entry for a file that was not there, into
 * archive. Returns the last result (QUEN_STREAM_END when the archive is complete). */
static int pack(const char* name, const buffer* data, buffer* archive) {
  quen_encoder* encoder = quen_encoder_create(NULL);
  quen_encoder_set_param(encoder, QUEN_PARAM_BLOCK_SIZE, 1 << 20);
  quen_writer* writer = quen_writer_create(encoder, 2);
  int r = quen_writer_add_file(writer, name);
  quen_in_buffer in = {data->bytes, data->size, 0};
  while (r == QUEN_OK || r == QUEN_NEED_OUTPUT) {
    if (!reserve(archive, 65536)) return QUEN_ERROR_MEMORY;
    quen_out_buffer out = {archive->bytes + archive->size, 65536, 0};
    r = quen_writer_write(writer, &out, &in, QUEN_END);
    archive->size += out.pos;
  }
  if (r == QUEN_STREAM_END) r = quen_writer_add_missing(writer);
  while (r == QUEN_OK || r == QUEN_NEED_OUTPUT) {
    if (!reserve(archive, 64)) return QUEN_ERROR_MEMORY;
    quen_out_buffer out = {archive->bytes + archive->size, 64, 0};
    r = quen_writer_finish(writer, &out);
    archive->size += out.pos;
  }
  quen_writer_free(writer);
  quen_encoder_free(encoder);
  return r;
}

/* Lists the archive and unpacks its stored entry into unpacked. Returns the last result. */
static int unpack(const buffer* archive, buffer* unpacked) {
  quen_decoder* decoder = quen_decoder_create(NULL);
  quen_decoder_set_param(decoder, QUEN_PARAM_MEMORY_LIMIT, (uint64_t)1 << 30);
  quen_reader* reader = quen_reader_create(decoder);
  quen_in_buffer in = {archive->bytes, archive->size, 0};
  quen_entry entry;
  int r;
  while ((r = quen_reader_next_entry(reader, &in, QUEN_END, &entry)) == QUEN_OK) {
    if (entry.marker == 0xFF) {
      printf("%u/%u: not stored\n", entry.index, entry.count);
      continue;
    }
    do {
      if (!reserve(unpacked, 65536)) return QUEN_ERROR_MEMORY;
      quen_out_buffer out = {unpacked->bytes + unpacked->size, 65536, 0};
      r = quen_reader_read(reader, &out, &in, QUEN_END);
      unpacked->size += out.pos;
    } while (r == QUEN_OK || r == QUEN_NEED_OUTPUT);
    if (r != QUEN_STREAM_END) break;
    printf("%u/%u: %s, %lu bytes\n", entry.index, entry.count, entry.name,
           (unsigned long)unpacked->size);
  }
  quen_reader_free(reader);
  quen_decoder_free(decoder);
  return r;
}

int main(int argc, char** argv) {
  buffer data = {NULL, 0, 0}, archive = {NULL, 0, 0}, unpacked = {NULL, 0, 0};
  if (argc != 2 || !read_file(argv[1], &data)) {
    fprintf(stderr, "usage: archive_in_memory FILE\n");
    return 2;
  }
  printf("libquen %s\n", quen_version_string());
  int r = pack(argv[1], &data, &archive);
  if (r != QUEN_STREAM_END) {
    fprintf(stderr, "packing: %s\n", quen_error_message(r));
    return 1;
  }
  printf("packed %lu bytes into %lu\n", (unsigned long)data.size, (unsigned long)archive.size);
  r = unpack(&archive, &unpacked);
  if (r != QUEN_STREAM_END) {
    fprintf(stderr, "unpacking: %s\n", quen_error_message(r));
    return 1;
  }
  int same = unpacked.size == data.size && (data.size == 0 ||
                                            memcmp(unpacked.bytes, data.bytes, data.size) == 0);
  printf("%s\n", same ? "unpacked bytes equal the file" : "unpacked bytes differ");
  free(data.bytes);
  free(archive.bytes);
  free(unpacked.bytes);
  return same ? 0 : 1;
}
