// SPDX-License-Identifier: MIT
// UnknownRef: one counted reference to an interface pointer, taken over
// from its maker and released when destroyed.
#ifndef QEB_BASE_UNKNOWN_REF_H
#define QEB_BASE_UNKNOWN_REF_H

namespace qeb {

// Selects the constructor of UnknownRef that takes over a reference.
struct TakeOverTag {
    explicit TakeOverTag() = default;
};
constexpr TakeOverTag TakeOver{};

// Made from a pointer that carries a reference, without an AddRef;
// destroyed, it releases that reference unless Detach handed it back.
template <typename T>
class UnknownRef {
public:
    UnknownRef(T *p, TakeOverTag) noexcept : m_p(p) {}
    UnknownRef(const UnknownRef &) = delete;
    UnknownRef &operator=(const UnknownRef &) = delete;
    ~UnknownRef()
    {
        if (m_p)
            m_p->Release();
    }

    // The reference passes to the caller, who releases it.
    T *Detach() noexcept
    {
        T *old = m_p;
        m_p = nullptr;
        return old;
    }

    T *Get() const noexcept { return m_p; }

private:
    T *m_p;
};

} // namespace qeb

#endif // QEB_BASE_UNKNOWN_REF_H
