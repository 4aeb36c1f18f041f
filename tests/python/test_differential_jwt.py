"""JwtVerifier against PyJWT on generated claim sets, times and tamperings of one signed token.

PyJWT decodes with the verifier's own rules: RS256 only, the audience, a
60-second leeway on `exp`, `exp` required; `nbf`, `iat`, `iss` and `sub` not
checked. Where the verifier asks more than a JWT library does, the rule is
stated in `verifier_accepts()`:

- `exp` must be a JSON integer of the unsigned 64-bit range (PyJWT also takes a
  float, a numeric text and any size);
- an `aud` list needs only to hold the audience; PyJWT also refuses one with a
  member that is not text;
- the answer needs a non-empty text `zelk:user_id` (a claim PyJWT knows nothing of);
- the token is the compact form exactly: three base64url segments without padding;
- its header names a key of the JWKS document by `kid` (PyJWT is handed the key itself).

Expiry times within a few seconds of the leeway's edge are left out, as the
two clocks are read a moment apart.
"""

import time

import jwt
import pytest
from hypothesis import event, example, given
from hypothesis import strategies as st

import _zelknative._core as core
from auth_support import AUDIENCE, b64json, b64url

MISSING = object()


def pyjwt_accepts(token, public_pem, check_signature=True, check_claims=True):
    # Every check named: without the signature check PyJWT would skip the others too.
    options = {"require": ["exp"], "verify_exp": True, "verify_aud": True, "verify_nbf": False,
               "verify_iat": False, "verify_iss": False, "verify_sub": False, "verify_jti": False,
               "verify_signature": check_signature}
    if not check_claims:
        options.update(require=[], verify_aud=False, verify_exp=False)
    try:
        jwt.decode(token, public_pem, algorithms=["RS256"] if check_signature else None, audience=AUDIENCE,
                   leeway=60, options=options)
        return True
    except jwt.PyJWTError:
        return False


def verifier_accepts(token, claims, public_pem):
    """What the verifier must answer: PyJWT's verdict under the stated rules."""
    if not isinstance(claims, dict):
        return False
    exp = claims.get("exp")
    user = claims.get("zelk:user_id")
    if not (type(exp) is int and 0 <= exp < 2**64 and isinstance(user, str) and user):
        return False
    aud = claims.get("aud")
    if isinstance(aud, list) and AUDIENCE in aud:
        # PyJWT's verdict with the other members made text.
        claims = dict(claims, aud=[a if isinstance(a, str) else str(a) for a in aud])
        unsigned = f"{b64json({'alg': 'none'})}.{b64json(claims)}."
        return pyjwt_accepts(unsigned, None, check_signature=False) and \
            pyjwt_accepts(token, public_pem, check_claims=False)
    return pyjwt_accepts(token, public_pem)


def mostly(usual, unusual):
    """`usual` about three times in four, so that many generated tokens are valid."""
    return st.integers(0, 3).flatmap(lambda i: unusual if i == 0 else usual)


# Offsets of `exp` from now, away from the edge of the leeway.
exp_offsets = st.one_of(st.integers(-10**9, -66), st.integers(-54, 10**9))
exp_values = mostly(
    st.integers(-54, 10**6).map(lambda d: ("int", d)),
    st.one_of(
        st.just(MISSING),
        exp_offsets.map(lambda d: ("int", d)),
        exp_offsets.map(lambda d: ("float", d)),
        exp_offsets.map(lambda d: ("text", d)),
        st.sampled_from([None, True, [], {}, -1, 0, 2**63, 2**64, -(2**63)]),
    ),
)
audiences = mostly(
    st.sampled_from([AUDIENCE, [AUDIENCE], [AUDIENCE, "other"]]),
    st.one_of(st.just(MISSING), st.sampled_from([AUDIENCE.upper(), "", "other", None, 7, ["other"], [],
                                                 ["other", AUDIENCE], [7, AUDIENCE], {"aud": AUDIENCE}])),
)
users = mostly(st.text(min_size=1, max_size=5),
               st.one_of(st.just(MISSING), st.sampled_from(["", None, 7, ["u"], "\u00e9\u00e8"])))
extras = st.dictionaries(st.sampled_from(["nbf", "iat", "iss", "sub", "jti", "other"]),
                         st.one_of(st.integers(-10**10, 10**10), st.text(max_size=4), st.none()), max_size=3)


def exp_claim(value, now):
    if value is MISSING or not isinstance(value, tuple):
        return value
    kind, offset = value
    return {"int": now + offset, "float": now + offset + 0.5, "text": str(now + offset)}[kind]


@st.composite
def claim_sets(draw):
    now = int(time.time())
    claims = dict(draw(extras))
    for name, value in (("exp", exp_claim(draw(exp_values), now)), ("aud", draw(audiences)),
                        ("zelk:user_id", draw(users))):
        if value is not MISSING:
            claims[name] = value
    return claims


HEADER_TAMPERS = [None, {"alg": "RS512"}, {"alg": "HS256"}, {"alg": "none"}, {"alg": "rs256"}, {"kid": None},
                  {"typ": "nonsense"}, {"crit": ["exp"]}, {"crit": []}, {"kid": "nobody"}]
# The verifier reads only the compact form, three unpadded base64url segments;
# PyJWT also takes padding after the signature.
STRICT_FORM = {"pad", "extra-segment"}
TOKEN_TAMPERS = ["none", "flip-signature", "swap-payload", "drop-signature", "pad", "extra-segment"]


def tamper(signer, claims, header_change, how):
    head = {"alg": "RS256", "typ": "JWT", "kid": signer.kid}
    for k, v in (header_change or {}).items():
        if v is None:
            head.pop(k, None)
        else:
            head[k] = v
    token = signer.mint(claims, header=head)
    h, p, s = token.split(".")
    if how == "flip-signature":
        sig = bytearray(jwt.utils.base64url_decode(s))
        sig[len(sig) // 2] ^= 1
        return f"{h}.{p}.{b64url(bytes(sig))}"
    if how == "swap-payload":
        return f"{h}.{b64json(dict(claims, swapped=True))}.{s}"
    if how == "drop-signature":
        return f"{h}.{p}."
    if how == "pad":
        return f"{h}.{p}.{s}=="
    if how == "extra-segment":
        return f"{token}.{s}"
    return token


@given(claims=claim_sets(), header_change=mostly(st.none(), st.sampled_from(HEADER_TAMPERS)),
       how=mostly(st.just("none"), st.sampled_from(TOKEN_TAMPERS)))
@example(claims={"exp": 10**12, "aud": AUDIENCE, "zelk:user_id": "u"}, header_change=None, how="none")
@example(claims={"exp": 10**12 + 0.5, "aud": AUDIENCE, "zelk:user_id": "u"}, header_change=None, how="none")
@example(claims={"exp": str(10**12), "aud": AUDIENCE, "zelk:user_id": "u"}, header_change=None, how="none")
@example(claims={"exp": 2**64, "aud": AUDIENCE, "zelk:user_id": "0"}, header_change=None, how="none")
@example(claims={"exp": 2**64 - 1, "aud": AUDIENCE, "zelk:user_id": "0"}, header_change=None, how="none")
@example(claims={"exp": 1797273780, "aud": AUDIENCE, "zelk:user_id": "0"}, header_change={"kid": None}, how="none")
@example(claims={"exp": 1797273795, "aud": AUDIENCE, "zelk:user_id": "0"}, header_change={"crit": ["exp"]}, how="none")
@example(claims={"exp": 1797274118, "aud": [7, AUDIENCE], "zelk:user_id": "0"}, header_change=None, how="none")
def test_verifier_and_pyjwt_agree(verify_env, claims, header_change, how):
    signer, verifier, pem = verify_env
    token = tamper(signer, claims, header_change, how)
    payload = dict(claims, swapped=True) if how == "swap-payload" else claims
    names_key = (header_change or {}).get("kid", signer.kid) == signer.kid
    want = how not in STRICT_FORM and names_key and verifier_accepts(token, payload, pem)
    got = verifier.verify(token)
    event(f"accepted: {want}")
    assert (got is not None) == want, (token, claims)
    if got is not None:
        assert got == (claims["zelk:user_id"], float(claims["exp"]))


@pytest.fixture
def verify_env(service_access):
    verifier = core.JwtVerifier()
    # A first token fetches the keys; later unknown kids are refused without a fetch.
    assert verifier.verify(service_access.signer.mint()) is not None
    return service_access.signer, verifier, service_access.signer.public_pem()
