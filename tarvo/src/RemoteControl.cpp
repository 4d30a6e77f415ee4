/*
 * Drives the runtime from another process through the object registered as CLSID_TarvoControl,
 * looked up in the running object table. Each public method makes one late-bound IDispatch call by
 * DISPID through Call, which records the HRESULT in m_status. Setters report success either as a
 * VT_BOOL true result (CallForTrue) or just as a call that went through. Query methods decode
 * nested SAFEARRAYs of VARIANTs into plain structs and skip entries that are too short.
 */
#include "tarvo/RemoteControl.h"

#include "automation/dispatch_call.h"
#include "automation/rot.h"
#include "platform/text.h"

namespace tarvo {

namespace {

// Builds a zero-based one-dimensional SAFEARRAY holding a copy of each item, stored in the
// returned variant's parray; if the array cannot be created the result stays VT_EMPTY.
CComVariant VariantList(const std::vector<CComVariant>& items) {
    CComVariant list;
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<std::uint32_t>(items.size()));
    if (!array) return list;
    for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i)
        SafeArrayPutElement(array, &i, &items[static_cast<size_t>(i)]);
    list.vt = VT_ARRAY | VT_VARIANT;
    list.parray = array;
    return list;
}

// Gives the raw element pointer of a variant array, or nullptr when v is not VT_ARRAY|VT_VARIANT
// or has no array; callers take the element count from parray->cElements.
const VARIANT* Elements(const VARIANT& v) {
    return v.vt == (VT_ARRAY | VT_VARIANT) && v.parray ? static_cast<const VARIANT*>(v.parray->pvData) : nullptr;
}

// A non-string or null BSTR field reads as an empty string.
std::u16string TextOf(const VARIANT& v) { return v.vt == VT_BSTR && v.bstrVal ? v.bstrVal : u""; }

// A 64-bit status goes over the wire as two 32-bit ints; for 0x0000000100000002, Low gives 2 and
// High gives 1. Casting through uint32 keeps the bits, so halves with the top bit set arrive as
// negative ints.
int Low(ULONGLONG status) { return static_cast<int>(static_cast<std::uint32_t>(status)); }
int High(ULONGLONG status) { return static_cast<int>(static_cast<std::uint32_t>(status >> 32)); }

}  // namespace

// Returns null when nothing is registered under CLSID_TarvoControl or the object has no IDispatch.
CComPtr<IDispatch> RemoteControl::Find() {
    CComPtr<IUnknown> unknown;
    CComPtr<IDispatch> control;
    if (SUCCEEDED(GetActiveObject(CLSID_TarvoControl, unknown.Receive())))
        unknown.QueryInterface(IID_IDispatch, control);
    return control;
}

// Every call overwrites m_status, with E_POINTER when there is no control object. On failure the
// result is cleared, so callers that check vt see VT_EMPTY.
template <typename... Args>
CComVariant RemoteControl::Call(DISPID member, const Args&... args) {
    CComVariant result;
    m_status = m_control ? CallMethod(m_control.Get(), member, &result, args...) : E_POINTER;
    if (FAILED(m_status)) result.Clear();
    return result;
}

// True only if the last call succeeded and returned VT_BOOL non-false; a result of any other type
// counts as false.
bool RemoteControl::CallForTrue(const CComVariant& result) const {
    return SUCCEEDED(m_status) && result.vt == VT_BOOL && result.boolVal != VARIANT_FALSE;
}

bool RemoteControl::SetValue(const std::u16string& project, const std::u16string& variable, const VARIANT& value) {
    return CallForTrue(Call(control::SetValue, project, variable, value));
}

// The status is sent as its low and high halves, followed by the timestamp.
bool RemoteControl::SetValue(const std::u16string& project, const std::u16string& variable, const VARIANT& value,
                             ULONGLONG status, DATE time) {
    return CallForTrue(Call(control::SetValueFull, project, variable, value, Low(status), High(status), time));
}

bool RemoteControl::SetStatus(const std::u16string& project, const std::u16string& variable, ULONGLONG status) {
    return CallForTrue(Call(control::SetStatus, project, variable, Low(status), High(status)));
}

bool RemoteControl::SetProjectActive(const std::u16string& project, bool active) {
    return CallForTrue(Call(control::SetProjectActive, project, active));
}

bool RemoteControl::FireRawBulkChange(const std::u16string& project, const std::u16string& container,
                                      const std::vector<CComVariant>& args, bool byReference) {
    return CallForTrue(Call(control::FireRawBulkChange, project, container, VariantList(args), byReference));
}

// The fault switches ignore the returned value and report only whether the call itself succeeded.
bool RemoteControl::SetRaiseError(ObjectKind object, DISPID member, bool on) {
    Call(control::SetRaiseError, static_cast<int>(object), static_cast<int>(member), on);
    return SUCCEEDED(m_status);
}

bool RemoteControl::SetRefusedName(const std::u16string& variable, bool on) {
    Call(control::SetRefusedName, variable, on);
    return SUCCEEDED(m_status);
}

bool RemoteControl::SetStartFails(bool on) {
    Call(control::SetStartFails, on);
    return SUCCEEDED(m_status);
}

bool RemoteControl::SetAdviseFails(bool on) {
    Call(control::SetAdviseFails, on);
    return SUCCEEDED(m_status);
}

bool RemoteControl::SetProjectLookupFails(bool on) {
    Call(control::SetLookupFails, on);
    return SUCCEEDED(m_status);
}

bool RemoteControl::ClearFaults() {
    Call(control::ClearFaults);
    return SUCCEEDED(m_status);
}

// Each element is an inner array laid out as name, started flag, sink count, then variable names.
// An inner array of 5 fields therefore yields 2 variables. Inner arrays with fewer than 3 fields
// are skipped, and mistyped fields fall back to false or 0.
std::vector<ContainerInfo> RemoteControl::Containers(const std::u16string& project) {
    std::vector<ContainerInfo> list;
    const CComVariant result = Call(control::Containers, project);
    const VARIANT* items = Elements(result);
    for (std::uint32_t i = 0; items && i < result.parray->cElements; ++i) {
        const VARIANT* fields = Elements(items[i]);
        const std::uint32_t count = fields ? items[i].parray->cElements : 0;
        if (count < 3) continue;
        ContainerInfo info{TextOf(fields[0]),
                           {},
                           fields[1].vt == VT_BOOL && fields[1].boolVal != VARIANT_FALSE,
                           fields[2].vt == VT_I4 ? static_cast<size_t>(fields[2].lVal) : 0};
        for (std::uint32_t k = 3; k < count; ++k) info.variables.push_back(TextOf(fields[k]));
        list.push_back(std::move(info));
    }
    return list;
}

// Each element must be an inner array of at least 9 fields in a fixed order. The counters arrive
// as doubles and are truncated to integers. A state name that matches no SourceState leaves
// info.state at its default.
std::vector<SourceInfo> RemoteControl::Sources() {
    std::vector<SourceInfo> list;
    const CComVariant result = Call(control::Sources);
    const VARIANT* items = Elements(result);
    for (std::uint32_t i = 0; items && i < result.parray->cElements; ++i) {
        const VARIANT* f = Elements(items[i]);
        if (!f || items[i].parray->cElements < 9) continue;
        const auto number = [](const VARIANT& v) { return v.vt == VT_R8 ? v.dblVal : 0.0; };
        SourceInfo info;
        info.name = TextOf(f[0]);
        info.kind = Utf16ToUtf8(TextOf(f[1]));
        const std::string state = Utf16ToUtf8(TextOf(f[2]));
        for (SourceState s :
             {SourceState::Starting, SourceState::Connected, SourceState::Failing, SourceState::Stopped})
            if (state == SourceStateName(s)) info.state = s;
        // Accepts VT_R8 or VT_DATE; both keep the value in dblVal.
        info.failingSince = f[3].vt == VT_R8 || f[3].vt == VT_DATE ? f[3].dblVal : 0;
        info.lastError = Utf16ToUtf8(TextOf(f[4]));
        info.requests = static_cast<ULONGLONG>(number(f[5]));
        info.errors = static_cast<ULONGLONG>(number(f[6]));
        info.messages = static_cast<ULONGLONG>(number(f[7]));
        info.variables = f[8].vt == VT_I4 ? static_cast<size_t>(f[8].lVal) : 0;
        list.push_back(std::move(info));
    }
    return list;
}

// Anything other than a VT_I4 result, including a failed call, means no id.
std::optional<LONG> RemoteControl::VariableId(const std::u16string& project, const std::u16string& variable) {
    const CComVariant result = Call(control::VariableId, project, variable);
    if (result.vt != VT_I4) return std::nullopt;
    return result.lVal;
}

size_t RemoteControl::ProjectSinks(const std::u16string& project) {
    const CComVariant result = Call(control::ProjectSinks, project);
    return result.vt == VT_I4 ? static_cast<size_t>(result.lVal) : 0;
}

// -1 marks a failed call or an unexpected type, so it cannot be confused with a real count of 0.
long RemoteControl::LiveObjects() {
    const CComVariant result = Call(control::LiveObjects);
    return result.vt == VT_I4 ? result.lVal : -1;
}

// The wire flag is true for CallerThread and false for any other mode.
bool RemoteControl::SetDelivery(Delivery delivery) {
    Call(control::SetDelivery, delivery == Delivery::CallerThread);
    return SUCCEEDED(m_status);
}

bool RemoteControl::SetSimulationPaused(bool paused) {
    Call(control::SetPaused, paused);
    return SUCCEEDED(m_status);
}

// The result is the remote tick's own boolean, not just whether the call went through.
bool RemoteControl::Tick() { return CallForTrue(Call(control::Tick)); }

bool RemoteControl::Flush() {
    Call(control::Flush);
    return SUCCEEDED(m_status);
}

}  // namespace tarvo
