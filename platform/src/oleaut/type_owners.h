// Owners of the descriptions a type library or its type information hands out (TLIBATTR, TYPEATTR,
// FUNCDESC): each is given back to the object that made it, through that object's release method, when its
// owner goes. Interface pointers are held by CComPtr and BSTRs by CComBSTR.
#pragma once

#include <oaidl.h>

#include <utility>

namespace qvp {

template <class Traits> class TypeDescriptionOwner {
public:
    using Source = typename Traits::Source;
    using Description = typename Traits::Description;

    // `source` makes the description and takes it back; it must outlive the owner.
    explicit TypeDescriptionOwner(Source* source) noexcept : m_source(source) {}
    ~TypeDescriptionOwner() { Reset(); }
    TypeDescriptionOwner(const TypeDescriptionOwner&) = delete;
    TypeDescriptionOwner& operator=(const TypeDescriptionOwner&) = delete;

    // Gives back the description held and answers the place for the source's output.
    Description** Put() noexcept {
        Reset();
        return &m_description;
    }
    void Reset() noexcept {
        if (Description* old = std::exchange(m_description, nullptr))
            Traits::GiveBack(m_source, old);
    }
    Description* operator->() const noexcept { return m_description; }
    Description& operator*() const noexcept { return *m_description; }
    explicit operator bool() const noexcept { return m_description != nullptr; }

private:
    Source* m_source;
    Description* m_description = nullptr;
};

struct LibAttrTraits {
    using Source = ITypeLib;
    using Description = TLIBATTR;
    static void GiveBack(ITypeLib* source, TLIBATTR* attr) { source->ReleaseTLibAttr(attr); }
};
using LibAttrOwner = TypeDescriptionOwner<LibAttrTraits>;

struct TypeAttrTraits {
    using Source = ITypeInfo;
    using Description = TYPEATTR;
    static void GiveBack(ITypeInfo* source, TYPEATTR* attr) { source->ReleaseTypeAttr(attr); }
};
using TypeAttrOwner = TypeDescriptionOwner<TypeAttrTraits>;

struct FuncDescTraits {
    using Source = ITypeInfo;
    using Description = FUNCDESC;
    static void GiveBack(ITypeInfo* source, FUNCDESC* desc) { source->ReleaseFuncDesc(desc); }
};
using FuncDescOwner = TypeDescriptionOwner<FuncDescTraits>;

} // namespace qvp
