/* The C interface of quilvaret_mls: numbered operations through one dispatch entry, argument and result
 * buffers owned by the library, and reference-counted client handles passed by address.
 *
 * An argument buffer holds the handle (for every operation but create and load) and then the arguments in
 * order; numbers are in the machine's byte order, a byte string is a 32-bit length and the bytes, a list a
 * 32-bit count and its elements, a flag one byte, an optional byte string a flag and the string when
 * present. A result starts with a status byte: 0 and the value, 1 and an error text, 3 and the text of a
 * breakdown inside the library. The dispatch takes ownership of the argument buffer and drops the
 * reference the caller added to the handle for the call. */
#ifndef QUILVARET_MLS_API_H
#define QUILVARET_MLS_API_H

#include <stdint.h>

#include "mls/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Changes whenever an operation, its arguments or a layout change. */
#define QUILVARET_MLS_INTERFACE_HASH 0x7b21e6c5u

enum QuilvaretMlsFunction {
    QUILVARET_MLS_ADD_MEMBERS_PENDING = 2,
    QUILVARET_MLS_CLEAR_PENDING = 3,
    QUILVARET_MLS_CREATE = 4,
    QUILVARET_MLS_CREATE_GROUP = 5,
    QUILVARET_MLS_CREATE_GROUP_AS = 6,
    QUILVARET_MLS_ENCRYPT = 7,
    QUILVARET_MLS_EPOCH = 8,
    QUILVARET_MLS_EXPORT_SECRET = 9,
    QUILVARET_MLS_FORGET_GROUP = 10,
    QUILVARET_MLS_HAS_GROUP = 11,
    QUILVARET_MLS_IS_ACTIVE = 13,
    QUILVARET_MLS_JOIN = 14,
    QUILVARET_MLS_KEY_PACKAGES = 15,
    QUILVARET_MLS_KEY_PACKAGES_AS = 16,
    QUILVARET_MLS_LOAD = 17,
    QUILVARET_MLS_MEMBERS = 18,
    QUILVARET_MLS_MERGE_PENDING = 19,
    QUILVARET_MLS_OWN_IDENTITY = 20,
    QUILVARET_MLS_RECEIVE = 21,
    QUILVARET_MLS_REMOVE_MEMBERS_PENDING = 22,
    QUILVARET_MLS_SAVE = 23,
    QUILVARET_MLS_CHECK_AHEAD = 24
};

typedef struct QuilvaretMlsResult {
    uint8_t* data;
    uint32_t length;
} QuilvaretMlsResult;

typedef void (*QuilvaretMlsPostMessage)(int64_t port, const uint8_t* data, uint32_t length);
typedef void (*QuilvaretMlsShutdownHook)(void);

MLS_API uint32_t quilvaret_mls_interface_hash(void);
MLS_API QuilvaretMlsResult quilvaret_mls_dispatch(int32_t function, uint8_t* arguments, uint32_t capacity,
                                                  uint32_t used);
MLS_API void quilvaret_mls_release_result(uint8_t* data, uint32_t length);
MLS_API uint8_t* quilvaret_mls_buffer_new(void);
MLS_API uint8_t* quilvaret_mls_buffer_resize(uint8_t* buffer, uint32_t oldCapacity, uint32_t newCapacity);
MLS_API void quilvaret_mls_handle_add_ref(uint64_t handle);
MLS_API void quilvaret_mls_handle_drop_ref(uint64_t handle);
/* The handle's current reference count, 0 for an unknown handle: for diagnostics and tests. */
MLS_API int32_t quilvaret_mls_handle_ref_count(uint64_t handle);
/* The binding runtime's start-up entries; the MLS operations never use them. */
MLS_API void quilvaret_mls_runtime_init(QuilvaretMlsPostMessage post);
MLS_API void quilvaret_mls_runtime_shutdown(QuilvaretMlsShutdownHook hook);

#ifdef __cplusplus
}
#endif

#endif
