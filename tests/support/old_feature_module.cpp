// A module of another version of every feature table, for the tests of the program's version check: copied
// under a feature module's file name, it must be refused.
#include <stdint.h>

namespace {

struct OtherTable {
    uint32_t version;
};

const OtherTable kOther = {0x7fffffffu};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) const OtherTable* quilvaret_speech_module(void) { return &kOther; }
__attribute__((visibility("default"))) const OtherTable* quilvaret_qr_module(void) { return &kOther; }
__attribute__((visibility("default"))) const OtherTable* quilvaret_langid_module(void) { return &kOther; }
__attribute__((visibility("default"))) const OtherTable* quilvaret_multimedia_module(void) { return &kOther; }
}
