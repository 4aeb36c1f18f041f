/*
 * Gives Python access to bearer-token verification, request authorization, the API-key files, the
 * account service's user settings and the hosted-service runtime configuration, and it adds the
 * host's setters for that configuration. `JwtVerifier` and `RequestIngress` wrap shared native
 * objects, and their network-bound calls run through `runtime::run_interruptibly` or under
 * `py::AllowThreads`, so the interpreter lock is released while they wait. `RequestPrincipal` and
 * `AuthorizeResult` are read-only results that Python cannot construct. `user_setting` and
 * `open_request_ingress` need the process-wide service credential that `_set_service_credential`
 * stores, and they raise RuntimeError until it is set. Service failures become ConnectionError
 * when unreachable and ValueError otherwise, and secret-store failures become RuntimeError or
 * OSError.
 */
#include "auth.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "zelk_auth/account_service.hpp"
#include "zelk_auth/jwt.hpp"
#include "zelk_auth/request_auth.hpp"
#include "zelk_auth/runtime_config.hpp"
#include "zelk_auth/secret_store.hpp"
#include "runtime.hpp"
#include "zelk_storage/error.hpp"

namespace zelk_native::auth {

namespace {

namespace ss = zelk_auth::secret_store;
namespace rc = zelk_auth::runtime_config;
namespace ra = zelk_auth::request_auth;
using zelk_auth::RuntimeConfig;
using zelk_auth::ServiceCallError;

// Shared by `user_setting` and `open_request_ingress`, the two calls that refuse to run without a
// credential.
constexpr const char* kNoCredential =
    "no service credential is established in this process; the host must establish one before using the "
    "hosted services";

// --- Error mapping -----------------------------------------------------------

PyObject* raise_service(const ServiceCallError& e) {
  // Only the unreachable kind becomes ConnectionError, which callers can treat as retryable; every
  // other service error is a ValueError.
  return py::raise(e.kind == ServiceCallError::Kind::Unreachable ? PyExc_ConnectionError : PyExc_ValueError,
                   e.message);
}

PyObject* raise_store(const ss::SecretStoreError& e) {
  // A missing configuration directory is a RuntimeError; any other secret-store failure, such as a
  // failed read or write, is an OSError.
  return py::raise(e.is_no_config_dir() ? PyExc_RuntimeError : PyExc_OSError, e.to_string());
}

PyObject* path_str(const ss::Path& p) { return py::str(p.string()); }

// --- Native classes ------------------------------------------------------------

struct PyJwtVerifier {
  std::shared_ptr<zelk_auth::jwt::JwtVerifier> verifier;
};
struct PyRequestIngress {
  std::shared_ptr<ra::RequestIngress> ingress;
};
struct PyRequestPrincipal {
  // The principal is stored by value, so each Python object owns its own copy.
  ra::RequestPrincipal principal;
};
struct PyAuthorizeResult {
  // One variant of Authorized, Skew, Rejected or Unavailable; the getters below inspect the active
  // alternative.
  ra::AuthorizeOutcome outcome;
};

// Copies the principal into a new Python object, so each call yields a distinct object.
PyObject* make_principal(const ra::RequestPrincipal& p) {
  return py::new_object<PyRequestPrincipal>(PyRequestPrincipal{p});
}

// JwtVerifier ---------------------------------------------------------------

PyObject* verifier_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Empty strings stand for the selected environment's pinned values. The audience is applied only
  // if the JWKS address was accepted, so the single check below reports whichever step failed
  // first.
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    static constexpr auto sig = py::signature("JwtVerifier", py::opt("jwks_url"), py::opt("audience"));
    std::string jwks_url, audience;
    if (!sig.parse_tuple(args, kwargs, jwks_url, audience)) return nullptr;
    auto config = RuntimeConfig::current().with_jwks_url(jwks_url);
    if (config) config = std::move(*config).with_jwt_audience(audience);
    if (!config) return raise_service(config.error());
    auto verifier = std::make_shared<zelk_auth::jwt::JwtVerifier>(config->jwks_url, config->jwt_audience);
    return py::construct<PyJwtVerifier>(type, PyJwtVerifier{std::move(verifier)});
  });
}

PyObject* verifier_verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("verify", py::arg("token"));
  std::string token;
  if (!sig.parse(args, nargs, kwnames, token)) return nullptr;
  // The shared_ptr is copied before the call, so the verifier stays alive while the lambda runs
  // without the interpreter lock.
  auto verifier = py::payload<PyJwtVerifier>(self)->verifier;
  auto answer = runtime::run_interruptibly("verify", [&] { return verifier->verify(token); });
  // An empty answer means the wait was cut short and the Python error is already set.
  if (!answer) return nullptr;
  const auto& verified = *answer;
  // A token that fails verification yields an empty inner optional and is reported as None, not
  // raised.
  if (!verified) Py_RETURN_NONE;
  py::Ref user = py::Ref::steal(py::str(verified->user_id));
  if (!user) return nullptr;
  // "(Od)" builds (user_id, expires_at); `O` takes its own reference to the user string.
  return Py_BuildValue("(Od)", user.get(), verified->expires_at);
}

PyMethodDef verifier_methods[] = {
    py::method<&verifier_verify>(
        "verify",
        "verify($self, token)\n--\n\n"
        "Verify an RS256 bearer token against the identity provider's keys.\n\n"
        "Returns (user_id, expires_at) or None; never raises for a bad token. May\n"
        "fetch the JWKS document (at most once a minute), with the interpreter lock\n"
        "released."),
    py::end_of_methods(),
};
PyType_Slot verifier_slots[] = {
    {Py_tp_doc, const_cast<char*>("JwtVerifier(jwks_url=\"\", audience=\"\")\n--\n\n"
                                  "A verifier of the identity provider's bearer tokens. Empty arguments take\n"
                                  "the selected environment's pinned values; any other value must be one of\n"
                                  "the pinned ones (ValueError otherwise).")},
    {Py_tp_new, reinterpret_cast<void*>(verifier_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<PyJwtVerifier>)},
    {Py_tp_methods, verifier_methods},
    {0, nullptr},
};
PyType_Spec verifier_spec = {"_zelknative._core.JwtVerifier", 0, 0, Py_TPFLAGS_DEFAULT, verifier_slots};

// RequestPrincipal ------------------------------------------------------------

const ra::RequestPrincipal& principal_of(PyObject* self) { return py::payload<PyRequestPrincipal>(self)->principal; }

// Each read builds a fresh Python object from the stored principal; no attribute is cached.
PyObject* principal_source(PyObject* self, void*) { return py::str(ra::source_name(principal_of(self).source)); }
PyObject* principal_user_id(PyObject* self, void*) { return py::str(principal_of(self).user_id); }
PyObject* principal_tenant_id(PyObject* self, void*) { return py::str(principal_of(self).tenant_id); }
PyObject* principal_tenant_name(PyObject* self, void*) { return py::str(principal_of(self).tenant_name); }
PyObject* principal_user_email(PyObject* self, void*) { return py::str(principal_of(self).user_email); }
PyObject* principal_full_name(PyObject* self, void*) { return py::str(principal_of(self).user_full_name); }
PyObject* principal_expires_at(PyObject* self, void*) { return PyFloat_FromDouble(principal_of(self).expires_at); }
// `is_expired` is computed at every read, so the same object can answer False and later True.
PyObject* principal_is_expired(PyObject* self, void*) { return PyBool_FromLong(principal_of(self).is_expired()); }

PyGetSetDef principal_getset[] = {
    {"source", &principal_source, nullptr, "\"verified\", \"single_user\" or \"shared\".", nullptr},
    {"user_id", &principal_user_id, nullptr, "The calling user.", nullptr},
    {"tenant_id", &principal_tenant_id, nullptr, "The tenant (always the ingress's own).", nullptr},
    {"expires_at", &principal_expires_at, nullptr, "The token's expiry in seconds since the epoch; 0.0 is never.",
     nullptr},
    {"is_expired", &principal_is_expired, nullptr, "Whether the expiry has passed, at this read.", nullptr},
    {"user_email", &principal_user_email, nullptr, "The user's e-mail address, or \"\".", nullptr},
    {"tenant_name", &principal_tenant_name, nullptr, "The tenant's display name, or \"\".", nullptr},
    {"user_full_name", &principal_full_name, nullptr, "The user's full name, or \"\".", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot principal_slots[] = {
    {Py_tp_doc, const_cast<char*>("An authorized identity of a request.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<PyRequestPrincipal>)},
    {Py_tp_getset, principal_getset},
    {0, nullptr},
};
// Only `make_principal` creates principals; Python code cannot call the type.
PyType_Spec principal_spec = {"_zelknative._core.RequestPrincipal", 0, 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, principal_slots};

// AuthorizeResult ---------------------------------------------------------------

const ra::AuthorizeOutcome& outcome_of(PyObject* self) { return py::payload<PyAuthorizeResult>(self)->outcome; }

PyObject* result_identity(PyObject* self, void*) {
  // Each access to `identity` builds a new principal object, so two reads are equal in content but
  // not identical.
  if (const auto* a = std::get_if<ra::Authorized>(&outcome_of(self))) return make_principal(a->principal);
  Py_RETURN_NONE;
}
PyObject* result_skew(PyObject* self, void*) {
  if (const auto* s = std::get_if<ra::Skew>(&outcome_of(self))) {
    // The tuple is (server_time, token_time, difference, allowed), all floats, and exists only for
    // the Skew outcome.
    return Py_BuildValue("(dddd)", s->server_time, s->token_time, s->difference, s->allowed);
  }
  Py_RETURN_NONE;
}
PyObject* result_reason(PyObject* self, void*) {
  const auto& o = outcome_of(self);
  // Rejected and Unavailable both carry a reason; Authorized and Skew outcomes give None.
  if (const auto* r = std::get_if<ra::Rejected>(&o)) return py::str(r->reason);
  if (const auto* u = std::get_if<ra::Unavailable>(&o)) return py::str(u->reason);
  Py_RETURN_NONE;
}
PyObject* result_unavailable(PyObject* self, void*) {
  // True only for the Unavailable alternative, which the docstring marks as a decision that may
  // succeed later.
  return PyBool_FromLong(std::holds_alternative<ra::Unavailable>(outcome_of(self)));
}

PyGetSetDef result_getset[] = {
    {"identity", &result_identity, nullptr, "A new RequestPrincipal when authorized, else None.", nullptr},
    {"skew", &result_skew, nullptr, "(server time, token time, difference, allowed) for a clock skew, else None.",
     nullptr},
    {"reason", &result_reason, nullptr, "Why the request was refused or is unavailable, else None.", nullptr},
    {"unavailable", &result_unavailable, nullptr, "Whether the decision may succeed later.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot result_slots[] = {
    {Py_tp_doc, const_cast<char*>("The decision of RequestIngress.authorize.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<PyAuthorizeResult>)},
    {Py_tp_getset, result_getset},
    {0, nullptr},
};
PyType_Spec result_spec = {"_zelknative._core.AuthorizeResult", 0, 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, result_slots};

// RequestIngress ----------------------------------------------------------------

PyObject* ingress_authorize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("authorize", py::arg("bearer"));
  std::string bearer;
  if (!sig.parse(args, nargs, kwnames, bearer)) return nullptr;
  // A raw pointer is enough here: the payload's shared_ptr owns the ingress, and the object stays
  // referenced for the duration of the method call.
  ra::RequestIngress* ingress = py::payload<PyRequestIngress>(self)->ingress.get();
  // `authorize` itself reports every refusal inside the outcome, so the only error path is an
  // interrupted wait.
  auto outcome = runtime::run_interruptibly("authorize", [&] { return ingress->authorize(bearer); });
  if (!outcome) return nullptr;
  return py::new_object<PyAuthorizeResult>(PyAuthorizeResult{std::move(*outcome)});
}

PyObject* ingress_verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("verify", py::arg("token"));
  std::string token;
  if (!sig.parse(args, nargs, kwnames, token)) return nullptr;
  ra::RequestIngress* ingress = py::payload<PyRequestIngress>(self)->ingress.get();
  auto answer = runtime::run_interruptibly("verify", [&] { return ingress->verify(token); });
  if (!answer) return nullptr;
  // An empty principal means the token did not verify, reported as None.
  if (!*answer) Py_RETURN_NONE;
  return make_principal(**answer);
}

PyObject* ingress_single_user_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("single_user_context", py::arg("user_id"), py::arg("tenant_id"));
  std::string user_id, tenant_id;
  if (!sig.parse(args, nargs, kwnames, user_id, tenant_id)) return nullptr;
  // Runs with the interpreter lock held, unlike `authorize` and `verify`; it raises ValueError
  // unless the hosted services are disabled.
  auto principal = py::payload<PyRequestIngress>(self)->ingress->single_user_context(user_id, tenant_id);
  if (!principal) return raise_service(principal.error());
  return make_principal(*principal);
}

PyObject* ingress_secured(PyObject* self, void*) {
  return PyBool_FromLong(py::payload<PyRequestIngress>(self)->ingress->secured());
}
PyObject* ingress_tenant_id(PyObject* self, void*) {
  return py::str(py::payload<PyRequestIngress>(self)->ingress->tenant_id());
}

PyObject* ingress_repr(PyObject* self) {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    // The format reads `tenant_id()` and `secured()` on each call, so the repr reflects the
    // ingress's current answers.
    const auto& ingress = *py::payload<PyRequestIngress>(self)->ingress;
    return py::str(fmt::format("RequestIngress(tenant={}, secured={})", ingress.tenant_id(),
                               ingress.secured() ? "true" : "false"));
  });
}

PyMethodDef ingress_methods[] = {
    py::method<&ingress_authorize>(
        "authorize",
        "authorize($self, bearer)\n--\n\n"
        "Decide a request from its bearer token; returns an AuthorizeResult, never raises.\n\n"
        "Verified tokens are cached until they expire; concurrent requests with the\n"
        "same new token share one verification and one tenant-binding lookup. Runs\n"
        "with the interpreter lock released."),
    py::method<&ingress_verify>(
        "verify",
        "verify($self, token)\n--\n\n"
        "Verify a token alone (no cache, no tenant binding): a RequestPrincipal or None."),
    py::method<&ingress_single_user_context>(
        "single_user_context",
        "single_user_context($self, user_id, tenant_id)\n--\n\n"
        "A single-user principal; ValueError unless the hosted services are disabled."),
    py::end_of_methods(),
};
PyGetSetDef ingress_getset[] = {
    {"secured", &ingress_secured, nullptr, "Whether the ingress holds an API key with the services enabled.",
     nullptr},
    {"tenant_id", &ingress_tenant_id, nullptr, "The tenant the ingress serves.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot ingress_slots[] = {
    {Py_tp_doc, const_cast<char*>("The request ingress of a serving process (see open_request_ingress).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<PyRequestIngress>)},
    {Py_tp_repr, reinterpret_cast<void*>(ingress_repr)},
    {Py_tp_methods, ingress_methods},
    {Py_tp_getset, ingress_getset},
    {0, nullptr},
};
PyType_Spec ingress_spec = {"_zelknative._core.RequestIngress", 0, 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, ingress_slots};

// --- Module functions ----------------------------------------------------------

PyObject* read_api_key_from_default_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // With `path` given only that file is read; without it the default candidate files are tried. An
  // error raises, no key gives None.
  static constexpr auto sig = py::signature("read_api_key_from_default_file", py::opt("path"));
  std::optional<std::string> path;
  if (!sig.parse(args, nargs, kwnames, path)) return nullptr;
  auto key = path ? ss::read_secret(ss::Path(*path)) : ss::read_api_key_from_default_file();
  if (!key) return raise_store(key.error());
  if (!*key) Py_RETURN_NONE;
  return py::str(**key);
}

PyObject* write_api_key_to_default_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("write_api_key_to_default_file", py::arg("key"), py::opt("path"));
  std::string key;
  std::optional<std::string> path;
  if (!sig.parse(args, nargs, kwnames, key, path)) return nullptr;
  // An explicit `path` bypasses the default write location, and the key is written to that file
  // instead.
  auto done = path ? ss::write_secret(ss::Path(*path), key) : ss::write_api_key_to_default_file(key);
  if (!done) return raise_store(done.error());
  Py_RETURN_NONE;
}

PyObject* api_key_file_exists(PyObject*) {
  auto exists = ss::api_key_file_exists();
  if (!exists) return raise_store(exists.error());
  return PyBool_FromLong(*exists);
}

PyObject* default_api_key_path(PyObject*) {
  auto path = ss::default_api_key_path();
  if (!path) return raise_store(path.error());
  return path_str(*path);
}

// The list keeps the candidates' read order, highest priority first, and each path is converted
// with `path_str`.
PyObject* api_key_read_candidates(PyObject*) {
  auto candidates = ss::api_key_read_candidates();
  if (!candidates) return raise_store(candidates.error());
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& p : *candidates) {
    py::Ref item = py::Ref::steal(path_str(p));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* api_key_write_path(PyObject*) {
  auto path = ss::api_key_write_path();
  if (!path) return raise_store(path.error());
  return path_str(*path);
}

// The body of a put: bytes-like or a sequence of integers 0 to 255, never a
// str (its encoding would be a guess).
bool settings_body(PyObject* value, std::optional<std::string>& out) {
  // An omitted or None value leaves `out` empty, so "get" and "delete" send no body.
  if (value == nullptr || value == Py_None) return true;
  if (PyUnicode_Check(value)) {
    // A str is refused with TypeError because turning it into bytes would need a guessed encoding.
    return py::type_error(py::Where{"user_setting", "value"}, "a bytes-like object", value);
  }
  // `PyBytes_FromObject` accepts buffer objects and iterables of small integers, e.g. [1, 2, 3]
  // becomes three bytes 0x01 0x02 0x03; a value above 255 raises here.
  py::Ref bytes = py::Ref::steal(PyBytes_FromObject(value));
  if (!bytes) return false;
  out = std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  return true;
}

PyObject* user_setting(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig =
      py::signature("user_setting", py::arg("op"), py::arg("user_id"), py::arg("settings_scope"),
                    py::arg("settings_key"), py::opt("jwt"), py::opt("value"));
  std::string op, user_id, scope, key;
  std::optional<std::string> jwt;
  py::Object value;
  if (!sig.parse(args, nargs, kwnames, op, user_id, scope, key, jwt, value)) return nullptr;
  // The credential is checked before `op`, so without one even an unknown op raises RuntimeError.
  auto credential = zelk_auth::account_service::credential();
  if (!credential) return py::raise(PyExc_RuntimeError, kNoCredential);
  zelk_auth::account_service::SettingsOp settings_op;
  if (op == "get") {
    settings_op = zelk_auth::account_service::SettingsOp::Get;
  } else if (op == "put") {
    settings_op = zelk_auth::account_service::SettingsOp::Put;
  } else if (op == "delete") {
    settings_op = zelk_auth::account_service::SettingsOp::Delete;
  } else {
    return py::raise_fmt(PyExc_ValueError, "unknown settings op {} — expected \"get\", \"put\", or \"delete\"",
                         zelk_storage::quote_text(op));
  }
  std::optional<std::string> body;
  // The body is parsed for every op, so a value given with "get" is still converted and passed
  // through.
  if (!settings_body(value.ptr, body)) return nullptr;
  auto answer = runtime::run_interruptibly("user_setting", [&] {
    // The configuration is read inside the lambda, so the call uses the endpoints current at the
    // moment it runs.
    const RuntimeConfig config = RuntimeConfig::current();
    return zelk_auth::account_service::user_setting(*credential, config.account_service_url, user_id, scope, key,
                                                    jwt, settings_op, body);
  });
  // Two failure levels: an empty outer answer means a Python error is already set, an inner error
  // is a service failure to raise.
  if (!answer) return nullptr;
  if (!*answer) return raise_service(answer->error());
  const auto& response = answer->value();
  py::Ref headers = py::Ref::steal(PyList_New(0));
  if (!headers) return nullptr;
  for (const auto& [name, val] : response.headers) {
    // A header whose value is not text is left out.
    py::Ref v = py::Ref::steal(PyUnicode_DecodeUTF8(val.data(), static_cast<Py_ssize_t>(val.size()), "strict"));
    if (!v) {
      PyErr_Clear();
      continue;
    }
    py::Ref n = py::Ref::steal(py::str(name));
    if (!n) return nullptr;
    py::Ref pair = py::Ref::steal(PyTuple_Pack(2, n.get(), v.get()));
    if (!pair || PyList_Append(headers.get(), pair.get()) < 0) return nullptr;
  }
  py::Ref body_obj =
      py::Ref::steal(PyBytes_FromStringAndSize(response.body.data(), static_cast<Py_ssize_t>(response.body.size())));
  if (!body_obj) return nullptr;
  // Returns (status, body, headers), with the body as bytes and headers as a list of (name, value)
  // pairs in the service's order.
  return Py_BuildValue("(iOO)", static_cast<int>(response.status), body_obj.get(), headers.get());
}

PyObject* effective_dashboard_url(PyObject*) { return py::str(rc::effective_dashboard_url()); }
PyObject* is_saas_services_disabled(PyObject*) { return PyBool_FromLong(rc::is_saas_services_disabled()); }
PyObject* selected_env(PyObject*) { return py::str(rc::selected_env()); }

PyObject* resolved_runtime_config(PyObject*) {
  // One snapshot is taken so all eight string fields come from the same configuration.
  const RuntimeConfig c = RuntimeConfig::current();
  py::Ref dict = py::Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<const char*, const std::string*> fields[] = {
      {"runtime_env", &c.runtime_env},         {"account_service_url", &c.account_service_url},
      {"account_url", &c.account_url},         {"jwks_url", &c.jwks_url},
      {"jwt_audience", &c.jwt_audience},       {"identity_region", &c.identity_region},
      {"identity_client", &c.identity_client}, {"identity_user_pool", &c.identity_user_pool},
  };
  for (const auto& [name, value] : fields) {
    py::Ref v = py::Ref::steal(py::str(*value));
    if (!v || PyDict_SetItemString(dict.get(), name, v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* resolve_pinned(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("resolve_pinned", py::arg("kind"), py::arg("value"));
  std::string kind, value;
  if (!sig.parse(args, nargs, kwnames, kind, value)) return nullptr;
  // Starts as an empty success so the variable exists before the branches; each accepted kind
  // overwrites it.
  zelk_auth::ServiceResult<std::string> resolved = std::string();
  if (kind == "jwks_url") {
    resolved = rc::resolve_jwks_url(value);
  } else if (kind == "jwt_audience") {
    resolved = rc::resolve_jwt_verify_audience(value);
  } else {
    return py::raise_fmt(PyExc_ValueError,
                         "resolve_pinned: unknown kind {} — expected one of \"jwks_url\", \"jwt_audience\"",
                         zelk_storage::quote_text(kind));
  }
  if (!resolved) return raise_service(resolved.error());
  return py::str(*resolved);
}

PyObject* open_request_ingress(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("open_request_ingress", py::opt("auth_secret"), py::opt("jwks_url"),
                                            py::opt("audience"));
  std::string auth_secret, jwks_url, audience;
  if (!sig.parse(args, nargs, kwnames, auth_secret, jwks_url, audience)) return nullptr;
  auto credential = zelk_auth::account_service::credential();
  if (!credential) return py::raise(PyExc_RuntimeError, kNoCredential);
  // The optional carries the outcome out of the lock-free block; both branches fill it, so it is
  // always engaged below.
  std::optional<zelk_auth::ServiceResult<std::shared_ptr<ra::RequestIngress>>> opened;
  {
    // Configuration resolution and the opening run without the interpreter lock, and the block
    // ends before any Python exception is raised, since raising needs the lock again.
    py::AllowThreads nogil;
    auto config = RuntimeConfig::current().with_jwks_url(jwks_url);
    if (config) config = std::move(*config).with_jwt_audience(audience);
    if (!config) {
      // A rejected JWKS address or audience is carried out as the same service error kind that
      // `open` would give.
      opened = zelk::unexpected(std::move(config).error());
    } else {
      opened = ra::RequestIngress::open(std::move(*credential), auth_secret, std::move(*config));
    }
  }
  if (!*opened) return raise_service(opened->error());
  return py::new_object<PyRequestIngress>(PyRequestIngress{std::move(opened->value())});
}

// --- Host interface --------------------------------------------------------------

PyObject* set_service_credential(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("_set_service_credential", py::arg("api_key"), py::arg("tenant_id"),
                                            py::arg("tenant_name"), py::arg("mode"));
  // The parsed arguments are written straight into the credential's fields, in the order api_key,
  // tenant_id, tenant_name, mode.
  zelk_auth::ServiceCredential c;
  if (!sig.parse(args, nargs, kwnames, c.api_key, c.tenant_id, c.tenant_name, c.mode)) return nullptr;
  // Replaces any earlier credential for the whole process; later `user_setting` and
  // `open_request_ingress` calls use it.
  zelk_auth::account_service::set_credential(std::move(c));
  Py_RETURN_NONE;
}

PyObject* clear_service_credential(PyObject*) {
  zelk_auth::account_service::clear_credential();
  Py_RETURN_NONE;
}

PyObject* set_saas_services_disabled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("_set_saas_services_disabled", py::arg("flag"));
  bool flag = false;
  if (!sig.parse(args, nargs, kwnames, flag)) return nullptr;
  rc::set_saas_services_disabled(flag);
  Py_RETURN_NONE;
}

PyObject* set_request_token_scheme(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("_set_request_token_scheme", py::arg("scheme"));
  std::string scheme;
  if (!sig.parse(args, nargs, kwnames, scheme)) return nullptr;
  // Per the docstring only ingresses opened after this call take the new scheme; open ingresses
  // keep theirs. Any other text raises ValueError and changes nothing.
  if (scheme == "jwt") {
    rc::set_token_scheme(rc::TokenScheme::Jwt);
  } else if (scheme == "hmac") {
    rc::set_token_scheme(rc::TokenScheme::Hmac);
  } else {
    return py::raise_fmt(PyExc_ValueError, "unknown request token scheme {} — expected \"jwt\" or \"hmac\"",
                         zelk_storage::quote_text(scheme));
  }
  Py_RETURN_NONE;
}

#ifdef ZELK_TEST_HOOKS
// --- Test hooks (test builds only) ----------------------------------------------

PyObject* test_set_pinned(PyObject*, PyObject* args, PyObject* kwargs) {
  // Takes `env` positionally and the replacement values as keywords. It starts from a copy of that
  // environment's pinned values, applies the keywords, installs the result and returns the seven
  // previous values as a dict, e.g. `_test_set_pinned("dev", jwks_url=u)` returns all seven old
  // dev values.
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    const char* env = nullptr;
    if (!PyArg_ParseTuple(args, "s:_test_set_pinned", &env)) return nullptr;
    const std::string_view env_view(env);
    if (env_view != "prod" && env_view != "dev") {
      return py::raise(PyExc_ValueError, "_test_set_pinned: env must be \"prod\" or \"dev\"");
    }
    rc::Pinned values = rc::pinned(env_view);
    std::pair<const char*, std::string*> fields[] = {
        {"account_service_url", &values.account_service_url}, {"account_url", &values.account_url},
        {"dashboard_url", &values.dashboard_url},             {"jwks_url", &values.jwks_url},
        {"identity_client", &values.identity_client},         {"identity_user_pool", &values.identity_user_pool},
        {"identity_region", &values.identity_region},
    };
    if (kwargs != nullptr) {
      PyObject* name = nullptr;
      PyObject* value = nullptr;
      Py_ssize_t pos = 0;
      // `PyDict_Next` yields borrowed references, so the loop releases nothing.
      while (PyDict_Next(kwargs, &pos, &name, &value)) {
        std::string key;
        if (!py::convert(name, key, py::Where{"_test_set_pinned", "key"})) return nullptr;
        std::string* target = nullptr;
        // The name is matched by a linear scan over the seven field names.
        for (auto& [n, f] : fields) {
          if (key == n) target = f;
        }
        // An unknown keyword stops the call with TypeError before anything is installed, since
        // installation happens only after the loop.
        if (target == nullptr) return py::raise_fmt(PyExc_TypeError, "_test_set_pinned: unknown value {}", key);
        if (!py::convert(value, *target, py::Where{"_test_set_pinned", target == nullptr ? "" : key.c_str()})) {
          return nullptr;
        }
      }
    }
    const rc::Pinned previous = rc::test_set_pinned(env_view, values);
    // Must list the fields in the same order as `fields`, because index i pairs each old value
    // with the name in `fields[i]`.
    const std::string* old_fields[] = {&previous.account_service_url, &previous.account_url,
                                       &previous.dashboard_url,       &previous.jwks_url,
                                       &previous.identity_client,     &previous.identity_user_pool,
                                       &previous.identity_region};
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      py::Ref v = py::Ref::steal(py::str(*old_fields[i]));
      if (!v || PyDict_SetItemString(dict.get(), fields[i].first, v.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

PyObject* test_advance_monotonic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto sig = py::signature("_test_advance_monotonic", py::arg("seconds"));
  double seconds = 0;
  if (!sig.parse(args, nargs, kwnames, seconds)) return nullptr;
  // Written as `!(seconds >= 0)` so NaN, for which every comparison is false, is refused along
  // with negatives; infinities fail `isfinite`.
  if (!(seconds >= 0) || !std::isfinite(seconds)) {
    return py::raise(PyExc_ValueError, "_test_advance_monotonic: seconds must be finite and not negative");
  }
  // Converts to nanoseconds, e.g. 1.5 seconds advances the clock by 1500000000 ns.
  zelk_auth::clock::advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds)));
  Py_RETURN_NONE;
}

// Cast through a generic function pointer because the function takes keyword arguments and so does
// not have the `PyCFunction` signature that the table declares.
PyMethodDef test_set_pinned_def = {
    "_test_set_pinned", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&test_set_pinned)),
    METH_VARARGS | METH_KEYWORDS,
    "_test_set_pinned(env, **values)\n\nTest builds only: replace pinned values of \"prod\" or \"dev\"\n"
    "(account_service_url, account_url, dashboard_url, jwks_url, identity_client,\n"
    "identity_user_pool, identity_region); returns the previous values as a dict."};
PyMethodDef test_advance_monotonic_def = py::method<&test_advance_monotonic>(
    "_test_advance_monotonic",
    "_test_advance_monotonic($module, seconds)\n--\n\n"
    "Test builds only: move the monotonic clock of service access forward.");
#endif

// --- Registration ---------------------------------------------------------------

PyMethodDef function_defs[] = {
    py::method<&read_api_key_from_default_file>(
        "read_api_key_from_default_file",
        "read_api_key_from_default_file($module, path=None)\n--\n\n"
        "The API key from `path`, or from the first existing candidate file; None when\n"
        "there is none. Surrounding white space is removed."),
    py::method<&write_api_key_to_default_file>(
        "write_api_key_to_default_file",
        "write_api_key_to_default_file($module, key, path=None)\n--\n\n"
        "Write the key to `path`, or to the write path, atomically with mode 0600."),
    py::method_noargs<&api_key_file_exists>("api_key_file_exists",
                                            "api_key_file_exists($module)\n--\n\n"
                                            "Whether any candidate API-key file is a regular file."),
    py::method_noargs<&default_api_key_path>("default_api_key_path",
                                             "default_api_key_path($module)\n--\n\n"
                                             "The generic API-key file in the configuration directory."),
    py::method_noargs<&api_key_read_candidates>("api_key_read_candidates",
                                                "api_key_read_candidates($module)\n--\n\n"
                                                "The API-key files in the order they are read, highest first."),
    py::method_noargs<&api_key_write_path>("api_key_write_path",
                                           "api_key_write_path($module)\n--\n\n"
                                           "The API-key file that writes go to."),
    py::method<&user_setting>(
        "user_setting",
        "user_setting($module, op, user_id, settings_scope, settings_key, jwt=None, value=None)\n--\n\n"
        "Read (\"get\"), replace (\"put\", with `value` as body) or delete (\"delete\") one\n"
        "user setting on the account service. Returns (status, body, headers); raises\n"
        "ConnectionError when the service stays unreachable."),
    py::method_noargs<&effective_dashboard_url>("effective_dashboard_url",
                                                "effective_dashboard_url($module)\n--\n\n"
                                                "The dashboard address of the selected environment."),
    py::method_noargs<&is_saas_services_disabled>("is_saas_services_disabled",
                                                  "is_saas_services_disabled($module)\n--\n\n"
                                                  "Whether the hosted services are disabled, read now."),
    py::method_noargs<&selected_env>("selected_env",
                                     "selected_env($module)\n--\n\n"
                                     "\"dev\" or \"prod\": the selected hosted-service environment."),
    py::method_noargs<&resolved_runtime_config>("resolved_runtime_config",
                                                "resolved_runtime_config($module)\n--\n\n"
                                                "The endpoint record of the selected environment, as a dict."),
    py::method<&resolve_pinned>(
        "resolve_pinned",
        "resolve_pinned($module, kind, value)\n--\n\n"
        "Resolve a \"jwks_url\" or \"jwt_audience\" value against the pinned pair."),
    py::method<&open_request_ingress>(
        "open_request_ingress",
        "open_request_ingress($module, auth_secret=\"\", jwks_url=\"\", audience=\"\")\n--\n\n"
        "Open a RequestIngress with the process's service credential."),
};

PyMethodDef host_defs[] = {
    py::method<&set_service_credential>(
        "_set_service_credential",
        "_set_service_credential($module, api_key, tenant_id, tenant_name, mode)\n--\n\n"
        "Host: establish the process's service credential (api_key may be None)."),
    py::method_noargs<&clear_service_credential>("_clear_service_credential",
                                                 "_clear_service_credential($module)\n--\n\n"
                                                 "Host: forget the service credential."),
    py::method<&set_saas_services_disabled>(
        "_set_saas_services_disabled",
        "_set_saas_services_disabled($module, flag)\n--\n\n"
        "Host: whether this deployment runs without the hosted services (default False)."),
    py::method<&set_request_token_scheme>(
        "_set_request_token_scheme",
        "_set_request_token_scheme($module, scheme)\n--\n\n"
        "Host: \"jwt\" (default) or \"hmac\": how request ingresses opened from now on\n"
        "verify bearer tokens."),
};

}  // namespace

// Adds, in order: the public functions, the four classes, the prod and dev constants, the host
// functions and, in test builds, the test hooks. The first failure returns its status and later
// names are not added.
py::Status register_in(PyObject* module) {
  for (PyMethodDef& def : function_defs) {
    if (auto s = py::add_function(module, def); !s) return s;
  }
  if (auto s = py::add_class<PyJwtVerifier>(module, verifier_spec); !s) return s;
  if (auto s = py::add_class<PyRequestIngress>(module, ingress_spec); !s) return s;
  if (auto s = py::add_class<PyRequestPrincipal>(module, principal_spec); !s) return s;
  if (auto s = py::add_class<PyAuthorizeResult>(module, result_spec); !s) return s;

  // The constants come from the built-in prod record, not from the selected or test-replaced
  // values.
  const auto& prod = rc::builtin_prod();
  const std::pair<const char*, const std::string*> texts[] = {
      {"PROD_ACCOUNT_SERVICE_URL", &prod.account_service_url},
      {"PROD_DASHBOARD_URL", &prod.dashboard_url},
      {"PROD_ACCOUNT_URL", &prod.account_url},
      {"PROD_IDENTITY_SERVICE_REGION", &prod.identity_region},
      {"PROD_IDENTITY_SERVICE_CLIENT", &prod.identity_client},
      {"PROD_IDENTITY_SERVICE_USER_POOL", &prod.identity_user_pool},
  };
  for (const auto& [name, value] : texts) {
    if (auto s = py::add_object(module, name, py::Ref::steal(py::str(*value))); !s) return s;
  }
  // `Py_False` is borrowed because this code holds no reference of its own to the singleton.
  if (auto s = py::add_object(module, "DEV_OVERRIDES_ALLOWED", py::Ref::borrow(Py_False)); !s) return s;
  if (auto s = py::add_object(module, "PROD_JWKS_URL", py::Ref::steal(py::str(prod.jwks_url))); !s) return s;
  if (auto s = py::add_object(module, "DEV_JWKS_URL", py::Ref::steal(py::str(rc::builtin_dev().jwks_url))); !s) {
    return s;
  }

  for (PyMethodDef& def : host_defs) {
    if (auto s = py::add_function(module, def); !s) return s;
  }
#ifdef ZELK_TEST_HOOKS
  if (auto s = py::add_function(module, test_set_pinned_def); !s) return s;
  if (auto s = py::add_function(module, test_advance_monotonic_def); !s) return s;
#endif
  // A default-constructed status reports success.
  return {};
}

}  // namespace zelk_native::auth
