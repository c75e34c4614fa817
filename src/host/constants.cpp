#include "host/constants.h"

namespace host {
namespace {

// The list of every Constant, in order of construction. Plain pointers are
// zero-initialised before any constructor runs, so enlisting from static
// constructors in any source file is safe.
const Constant* first = nullptr;
const Constant* last = nullptr;

}  // namespace

Constant::Constant(const char* text) noexcept : text_(text) { enlist(); }

Constant::Constant(Maker maker) noexcept : maker_(maker) { enlist(); }

void Constant::enlist() noexcept {
    if (last) {
        last->next_ = this;
    } else {
        first = this;
    }
    last = this;
}

bool Constant::make_all() noexcept {
    for (const Constant* c = first; c; c = c->next_) {
        if (c->obj_) continue;
        c->obj_ = c->text_ ? PyUnicode_InternFromString(c->text_) : c->maker_();
        if (!c->obj_) return false;
    }
    return true;
}

void Constant::forget_all() noexcept {
    for (const Constant* c = first; c; c = c->next_) Py_CLEAR(c->obj_);
}

}  // namespace host
