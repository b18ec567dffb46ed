// SPDX-License-Identifier: MIT
#include "host/ffi_call.h"

#include <cerrno>

#include "host/host_error.h"

namespace cmdhost {

namespace {

// The C type each code stands for, in libffi's terms.
ffi_type* ffi_type_of(TypeCode code) {
  // There is no default case, so a compiler can warn when a new type code is left out here.
  switch (code) {
    case TypeCode::kInt32:
      return &ffi_type_sint32;
    case TypeCode::kUInt32:
      return &ffi_type_uint32;
    case TypeCode::kString:
      return &ffi_type_pointer;
  }
  throw HostError(Failure::kModule, "unknown type code");
}

}  // namespace

FfiFunction::FfiFunction(void* function, std::vector<TypeCode> parameters)
    : function_(function), parameters_(std::move(parameters)) {
  // cif_ keeps a pointer to the array in types_, so the array is complete before ffi_prep_cif()
  // and must not change or move afterwards; this is also why the class cannot be copied.
  for (TypeCode code : parameters_) types_.push_back(ffi_type_of(code));
  if (ffi_prep_cif(&cif_, FFI_DEFAULT_ABI, static_cast<unsigned>(types_.size()), &ffi_type_void,
                   types_.empty() ? nullptr : types_.data()) != FFI_OK)
    throw HostError(Failure::kModule, "libffi cannot prepare a call for these parameters");
}

int FfiFunction::call(std::vector<Argument>& args) const {
  if (args.size() != parameters_.size())
    throw HostError(Failure::kUsage, "argument count does not match the command");
  // libffi wants the address of each argument's value. For a string the value is itself a pointer,
  // so it needs a place of its own that lasts through the call.
  std::vector<char*> strings(args.size(), nullptr);
  std::vector<void*> values(args.size(), nullptr);
  for (std::size_t i = 0; i < args.size(); ++i) {
    switch (parameters_[i]) {
      case TypeCode::kInt32:
        values[i] = &args[i].int32;
        break;
      case TypeCode::kUInt32:
        values[i] = &args[i].uint32;
        break;
      case TypeCode::kString:
        strings[i] = args[i].string.data();
        values[i] = &strings[i];
        break;
    }
  }
  // Cleared after the vectors are built, because an allocation may set errno, and read straight
  // after the call.
  errno = 0;
  ffi_call(const_cast<ffi_cif*>(&cif_), reinterpret_cast<void (*)()>(function_), nullptr,
           values.empty() ? nullptr : values.data());
  return errno;
}

}  // namespace cmdhost
