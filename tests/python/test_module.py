"""Module start-up: registered names, class identity, lazy NumPy import and the one
exported symbol."""
import copy
import inspect
import pickle
import subprocess
import sys

import numpy as np
import pytest

import tarvolt


def test_all_lists_the_five_names_in_registration_order():
    assert tarvolt.__all__ == [
        "TarvoltModel",
        "TarvoltDataset",
        "pcf_hash_keys",
        "pcf_posterior_apply",
        "pcf_posterior_oof_apply",
    ]
    for name in tarvolt.__all__:
        assert hasattr(tarvolt, name)


@pytest.mark.parametrize("make", [
    lambda: tarvolt.TarvoltModel(),
    lambda: tarvolt.TarvoltDataset(np.zeros((5, 2)), np.zeros(5)),
], ids=["TarvoltModel", "TarvoltDataset"])
def test_classes_name_tarvolt_as_their_module(make):
    obj = make()
    name = type(obj).__qualname__
    assert name in ("TarvoltModel", "TarvoltDataset")
    assert type(obj).__module__ == "tarvolt"
    assert getattr(tarvolt, name) is type(obj)
    assert repr(type(obj)) == f"<class 'tarvolt.{name}'>"
    assert repr(obj).startswith(f"<tarvolt.{name} object at 0x")
    # Neither can be pickled or copied; the refusal names the type as the module holds it.
    for refuse in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError) as info:
            refuse(obj)
        assert str(info.value) == f"cannot pickle 'tarvolt.{name}' object"


def test_import_alone_does_not_import_numpy():
    code = "import sys, tarvolt; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_dataset_signature_is_visible_to_inspect():
    sig = inspect.signature(tarvolt.TarvoltDataset)
    assert list(sig.parameters) == [
        "x", "y", "cat_features", "num_bins", "max_cat_bins", "eval_x", "eval_y", "split_pessimism",
    ]
    assert sig.parameters["num_bins"].default == 256
    assert sig.parameters["cat_features"].default is Ellipsis


def _defined_dynamic_symbols(path):
    """Names of the defined global, weak and unique symbols of an ELF64 file's dynamic
    symbol table, read directly so that no binutils are needed."""
    import struct

    data = open(path, "rb").read()
    assert data[:4] == b"\x7fELF" and data[4] == 2, "expected a 64-bit ELF file"
    end = "<" if data[5] == 1 else ">"
    shoff, = struct.unpack_from(end + "Q", data, 0x28)
    shentsize, shnum = struct.unpack_from(end + "HH", data, 0x3A)
    sections = [struct.unpack_from(end + "IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = []
    for _name, kind, _flags, _addr, offset, size, link, _info, _align, entsize in sections:
        if kind != 11:  # SHT_DYNSYM
            continue
        strtab = sections[link][4]
        for at in range(offset + entsize, offset + size, entsize):  # entry 0 is the null symbol
            st_name, st_info, _other, st_shndx = struct.unpack_from(end + "IBBH", data, at)
            if st_shndx == 0 or (st_info >> 4) not in (1, 2, 10):  # undefined, or not global/weak/unique
                continue
            names.append(data[strtab + st_name:data.index(b"\0", strtab + st_name)].decode())
    return names


def test_module_exports_only_its_init_function():
    path = tarvolt.__file__
    with open(path, "rb") as f:
        if f.read(4) != b"\x7fELF":
            pytest.skip("the export check reads ELF files")
    assert _defined_dynamic_symbols(path) == ["PyInit_tarvolt"]
