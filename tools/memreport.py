#!/usr/bin/env python3
"""Memory report of the supervisor's chip image (STM32F058: 64 KB flash, 8 KB RAM).

Reads the linked ELF, the linker map and the compiler's per-function stack
data (.su from -fstack-usage, .ci call graphs from -fcallgraph-info=su) and
prints:

  * flash used: everything loaded into flash (vectors, code, constants,
    tables, the load images of .data and .tdata);
  * static RAM: .data, .tdata, .tbss, .bss;
  * the worst-case stack depth: the main loop's deepest call path, plus the
    pin interrupt's (EXTI4_15), plus the deepest of the priority-0 handlers
    (SysTick, I2C1, USART1; they do not preempt one another), plus an
    exception frame per nesting level;
  * whether the integer-only printf of picolibc is the one linked in.

Functions without compiler stack data (picolibc, libgcc) are measured from
their machine code: every push and every `sub sp, #n` in the function is
added up, and their calls are read from `bl`/`b` instructions. Indirect calls
are resolved conservatively to every function whose address the image holds
(library code only reaches library callbacks). Recursion is reported.

Exits non-zero, naming the reason, when the flash or the RAM does not fit,
when the double- or float-precision printf/scanf is linked in, when the image
contains a heap allocator, when the stack depth cannot be bounded (direct
recursion, a frame of unbounded dynamic size), or when an interrupt handler
is defined with a C++ name (without extern "C" the vector never reaches it).

Standard library only. Usage (the chip build runs it after every link):

  memreport.py --elf supervisor.elf --map supervisor.map \
      --objects CMakeFiles/supervisor.dir --report memory-report.txt
"""

import argparse
import bisect
import os
import re
import struct
import subprocess
import sys

FLASH_ORIGIN = 0x08000000
RAM_ORIGIN = 0x20000000
# Address windows that tell flash from RAM; what must fit is checked against
# --flash-size and --ram-size.
REGION_WINDOW = 0x01000000

# Cortex-M0 exception entry stacks r0-r3, r12, lr, pc, xPSR (8 words) and
# keeps the stack 8-byte aligned, which can cost one more word.
EXCEPTION_FRAME = 32 + 4

# Estimate for a callee the image does not show (should not happen; listed).
UNKNOWN_CALLEE_ESTIMATE = 64

DEFAULT_MAIN_ROOT = "Reset_Handler"
DEFAULT_LEVELS = [
    ["EXTI4_15_IRQHandler"],
    ["SysTick_Handler", "I2C1_IRQHandler", "USART1_IRQHandler"],
]

# picolibc's printf/scanf variants with floating point conversions.
FLOAT_IO_SYMBOLS = ["__d_vfprintf", "__f_vfprintf", "__d_vfscanf", "__f_vfscanf"]
HEAP_SYMBOLS = ["malloc", "sbrk", "_sbrk", "calloc", "realloc"]


class ReportError(Exception):
    pass


# --------------------------------------------------------------------------- ELF


class Section:
    def __init__(self, name, type_, flags, addr, offset, size):
        self.name = name
        self.type = type_
        self.flags = flags
        self.addr = addr
        self.offset = offset
        self.size = size
        self.lma = addr

    @property
    def alloc(self):
        return bool(self.flags & 0x2)

    @property
    def nobits(self):
        return self.type == 8


class Symbol:
    def __init__(self, name, value, size, type_, bind, shndx, file):
        self.name = name
        self.value = value
        self.size = size
        self.type = type_
        self.bind = bind
        self.shndx = shndx
        self.file = file  # basename of the source, for local symbols

    @property
    def is_func(self):
        return self.type == 2

    @property
    def address(self):
        return self.value & ~1 if self.is_func else self.value


class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            raise ReportError(f"{path}: not a 32-bit little-endian ELF file")
        (e_type, e_machine, _, _, e_phoff, e_shoff, _, _, e_phentsize, e_phnum,
         e_shentsize, e_shnum, e_shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", d, 16)
        if e_machine != 40:
            raise ReportError(f"{path}: not an ARM image (e_machine {e_machine})")
        raw = []
        for i in range(e_shnum):
            raw.append(struct.unpack_from("<IIIIIIIIII", d, e_shoff + i * e_shentsize))
        shstr = raw[e_shstrndx]
        self.sections = []
        for (name, type_, flags, addr, offset, size, link, info, align, entsize) in raw:
            s = Section(self._str(shstr[4], name), type_, flags, addr, offset, size)
            s.link = link
            self.sections.append(s)
        self.segments = []
        for i in range(e_phnum):
            p = struct.unpack_from("<IIIIIIII", d, e_phoff + i * e_phentsize)
            self.segments.append(dict(type=p[0], offset=p[1], vaddr=p[2], paddr=p[3],
                                      filesz=p[4], memsz=p[5]))
        # A section's load address: that of the loadable segment holding its
        # bytes (the .data image sits in flash, its run address in RAM).
        for s in self.sections:
            if not s.alloc or s.nobits or s.size == 0:
                continue
            for p in self.segments:
                if p["type"] == 1 and p["vaddr"] <= s.addr and s.addr + s.size <= p["vaddr"] + p["memsz"] \
                        and p["offset"] <= s.offset < p["offset"] + p["filesz"]:
                    s.lma = p["paddr"] + (s.addr - p["vaddr"])
                    break
        self.symbols = self._read_symbols()

    def _str(self, strtab_offset, index):
        end = self.data.index(b"\0", strtab_offset + index)
        return self.data[strtab_offset + index:end].decode("utf-8", "replace")

    def _read_symbols(self):
        symtab = next((s for s in self.sections if s.type == 2), None)
        if symtab is None:
            raise ReportError("the ELF file has no symbol table (stripped?)")
        strtab = self.sections[symtab.link]
        result = []
        current_file = ""
        for i in range(symtab.size // 16):
            name, value, size, info, _, shndx = struct.unpack_from(
                "<IIIBBH", self.data, symtab.offset + i * 16)
            type_, bind = info & 0xF, info >> 4
            sname = self._str(strtab.offset, name)
            if type_ == 4:  # STT_FILE
                current_file = os.path.basename(sname)
                continue
            result.append(Symbol(sname, value, size, type_, bind, shndx,
                                 current_file if bind == 0 else ""))
        return result

    def section(self, name):
        return next((s for s in self.sections if s.name == name), None)

    def read_word(self, address):
        """A 32-bit word of the loaded image at a (virtual) address, or None."""
        for s in self.sections:
            if s.alloc and not s.nobits and s.addr <= address and address + 4 <= s.addr + s.size:
                return struct.unpack_from("<I", self.data, s.offset + address - s.addr)[0]
        return None


# --------------------------------------------------------------------------- memory


def in_range(addr, origin, size):
    return origin <= addr < origin + size


def union_length(intervals):
    total = 0
    end = None
    for lo, hi in sorted(intervals):
        if end is None or lo >= end:
            total += hi - lo
            end = hi
        elif hi > end:
            total += hi - end
            end = hi
    return total


def memory_usage(elf):
    flash_sections = []
    ram_sections = []
    flash_intervals = []
    ram_intervals = []
    for s in elf.sections:
        if not s.alloc or s.size == 0:
            continue
        if not s.nobits and in_range(s.lma, FLASH_ORIGIN, REGION_WINDOW):
            flash_intervals.append((s.lma, s.lma + s.size))
            flash_sections.append((s.name + (" (load image)" if s.lma != s.addr else ""), s.size))
        if in_range(s.addr, RAM_ORIGIN, REGION_WINDOW):
            ram_intervals.append((s.addr, s.addr + s.size))
            if s.name != ".tbss_space":  # the room reserved for .tbss
                ram_sections.append((s.name, s.size))
        elif not in_range(s.lma, FLASH_ORIGIN, REGION_WINDOW):
            raise ReportError(f"section {s.name} at 0x{s.addr:08x} lies outside flash and RAM")
    flash_end = max((hi for _, hi in flash_intervals), default=FLASH_ORIGIN)
    return dict(flash=union_length(flash_intervals), flash_end=flash_end,
                flash_sections=flash_sections,
                ram=union_length(ram_intervals), ram_sections=ram_sections)


MAP_INPUT_RE = re.compile(r"^ (\.\S+|COMMON)?\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s+(\S.*)$")
MAP_NAME_ONLY_RE = re.compile(r"^ (\.\S+|COMMON)\s*$")


def input_group(path):
    """A readable name for an input file of the link."""
    m = re.match(r"(.*/)?([^/()]+\.a)\((.*)\)$", path)
    if m:
        lib = m.group(2)
        if "picolibc" in path:
            return "picolibc " + lib
        return lib
    m = re.search(r"CMakeFiles/[^/]+\.dir/(.*?)(\.obj|\.o)$", path)
    if m:
        return m.group(1)
    return os.path.basename(path)


def parse_map(path):
    """Flash and RAM bytes per input file, and what vfprintf resolved to."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise ReportError(f"cannot read the map file: {e}")
    flash = {}
    ram = {}
    in_memory_map = False
    output_section = ""
    pending = None
    vfprintf = None
    discarded = []  # input sections --gc-sections removed
    memory_map = []  # what went into the image
    in_discarded = False
    for line in lines:
        if line.startswith("Discarded input sections"):
            in_discarded = True
            continue
        if line.startswith("Memory Configuration"):
            in_discarded = False
        if in_discarded:
            discarded.append(line)
            continue
        if line.startswith("Linker script and memory map"):
            in_memory_map = True
            continue
        if not in_memory_map:
            continue
        if line.startswith("Cross Reference Table"):
            break
        memory_map.append(line)
        m = re.match(r"^\s+0x[0-9a-fA-F]+\s+vfprintf = (\S+)", line)
        if m:
            vfprintf = m.group(1).rstrip(";")
        if line and not line.startswith(" "):
            output_section = line.split()[0]
            pending = None
            continue
        m = MAP_NAME_ONLY_RE.match(line)
        if m:
            pending = m.group(1)
            continue
        m = MAP_INPUT_RE.match(line)
        if not m:
            pending = None
            continue
        name = m.group(1) or pending
        pending = None
        if name is None:
            continue
        addr, size, source = int(m.group(2), 16), int(m.group(3), 16), m.group(4).strip()
        if size == 0 or source.startswith("load address"):
            continue
        group = input_group(source)
        loaded = output_section in (".data", ".tdata")
        if in_range(addr, FLASH_ORIGIN, REGION_WINDOW) or loaded:
            flash[group] = flash.get(group, 0) + size
        if in_range(addr, RAM_ORIGIN, REGION_WINDOW):
            ram[group] = ram.get(group, 0) + size
    return dict(flash=flash, ram=ram, vfprintf=vfprintf,
                discarded="\n".join(discarded), memory_map="\n".join(memory_map))


# --------------------------------------------------------------------------- stack data


class Function:
    def __init__(self, address, names):
        self.address = address
        self.names = names
        self.frame = 0
        self.frame_note = ""
        self.dynamic = False  # frame of unbounded size
        self.calls = set()  # addresses
        self.unknown_calls = set()  # names the image does not have
        self.indirect = False
        self.from_compiler = False
        self.uncertain = False  # the code measure may be short

    @property
    def name(self):
        return self.names[0]


def build_function_table(elf):
    text_sections = {i for i, s in enumerate(elf.sections) if s.alloc and s.flags & 0x4}
    by_addr = {}
    for sym in elf.symbols:
        if not sym.is_func or sym.shndx not in text_sections:
            continue
        entry = by_addr.setdefault(sym.address, [])
        entry.append(sym)
    functions = {}
    for addr, syms in by_addr.items():
        # strong globals first, then weak, then locals; by name for stability
        rank = {1: 0, 2: 1, 0: 2}
        syms.sort(key=lambda s: (rank.get(s.bind, 3), s.name))
        f = Function(addr, [s.name for s in syms])
        f.size = max(s.size for s in syms)
        f.symbols = syms
        functions[addr] = f
    globals_ = {}
    locals_ = {}
    for f in functions.values():
        for s in f.symbols:
            if s.bind == 0:
                locals_.setdefault((s.file, s.name), []).append(f.address)
            else:
                globals_[s.name] = f.address
    return functions, globals_, locals_


def vcg_unescape(s):
    return s.replace('\\"', '"').replace("\\\\", "\\")


CI_NODE_RE = re.compile(r'^node: \{ title: "((?:[^"\\]|\\.)*)" label: "((?:[^"\\]|\\.)*)"')
CI_EDGE_RE = re.compile(r'^edge: \{ sourcename: "((?:[^"\\]|\\.)*)" targetname: "((?:[^"\\]|\\.)*)"')
CI_FRAME_RE = re.compile(r"\\n(\d+) bytes \(([^)]*)\)$")
SU_LINE_RE = re.compile(r"^(.*?:\d+:\d+):(.*)\t(\d+)\t(\S+)$")


def find_files(dirs, suffix):
    found = []
    for d in dirs:
        for root, _, files in os.walk(d):
            for name in files:
                if name.endswith(suffix):
                    found.append(os.path.join(root, name))
    return sorted(found)


def read_su(paths):
    """Frame sizes by source location 'file:line:col'."""
    frames = {}
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = SU_LINE_RE.match(line.rstrip("\n"))
                if m:
                    frames[m.group(1)] = (int(m.group(3)), m.group(4))
    return frames


def read_ci(paths):
    """Nodes {title: (location, bytes, qualifier) or None} and edges [(from, to)]."""
    nodes = {}
    edges = []
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = CI_NODE_RE.match(line)
                if m:
                    title, label = vcg_unescape(m.group(1)), m.group(2)
                    fm = CI_FRAME_RE.search(label)
                    parts = label.split("\\n")
                    if fm:
                        location = parts[-2] if len(parts) >= 3 else ""
                        nodes[title] = (location, int(fm.group(1)), fm.group(2))
                    elif len(parts) >= 2 and "shape : ellipse" not in line:
                        nodes[title] = (parts[-1], None, "")  # defined here, size in the .su
                    else:
                        nodes.setdefault(title, None)
                    continue
                m = CI_EDGE_RE.match(line)
                if m:
                    edges.append((vcg_unescape(m.group(1)), vcg_unescape(m.group(2))))
    return nodes, edges


def resolve_title(title, globals_, locals_):
    """ELF addresses a call graph title names ('file:symbol' for local ones)."""
    if title in globals_:
        return [globals_[title]]
    if ":" in title:
        # GCC names a function 'file:symbol' unless it is a strong global
        path, _, name = title.rpartition(":")
        addrs = locals_.get((os.path.basename(path), name))
        if addrs:
            return addrs
        if name in globals_:  # weak
            return [globals_[name]]
    return []


# --------------------------------------------------------------------------- machine code


INSN_RE = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
BRANCH_TARGET_RE = re.compile(r"^([0-9a-f]+) <([^>+]+)(\+0x[0-9a-f]+)?>")
LITERAL_RE = re.compile(r"^(r\d+), \[pc, #\d+\]\s+@ \(([0-9a-f]+)")


def register_count(reglist):
    count = 0
    for part in reglist.strip("{} ").split(","):
        part = part.strip()
        m = re.match(r"r(\d+)-r(\d+)$", part)
        if m:
            count += int(m.group(2)) - int(m.group(1)) + 1
        elif part:
            count += 1
    return count


def track_constant(constants, fa, mnemonic, operands, raw, elf):
    """Follow the few ways Thumb-1 code builds a constant in a register."""
    ops = [o.strip() for o in operands.split(",")]
    if not ops or not re.match(r"r\d+$", ops[0]):
        return
    rd = ops[0]
    value = None
    if mnemonic.startswith("ldr"):
        lm = LITERAL_RE.match(raw)
        if lm:
            value = elf.read_word(int(lm.group(2), 16))
    elif mnemonic in ("movs", "mov") and len(ops) == 2 and ops[1].startswith("#"):
        value = int(ops[1][1:], 0)
    elif mnemonic == "lsls" and len(ops) == 3 and ops[2].startswith("#"):
        src = constants.get((fa, ops[1]))
        value = None if src is None else (src << int(ops[2][1:], 0)) & 0xFFFFFFFF
    elif mnemonic in ("negs", "rsbs") and len(ops) >= 2:
        src = constants.get((fa, ops[1]))
        value = None if src is None else (-src) & 0xFFFFFFFF
    if value is None:
        constants.pop((fa, rd), None)
    else:
        constants[(fa, rd)] = value


def analyse_code(elf, functions, objdump):
    """Frame size and calls of every function, read from its instructions."""
    try:
        out = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf.path],
                             check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise ReportError(f"cannot disassemble the image with {objdump}: {e}")
    starts = sorted(functions)
    ends = {a: a + max(functions[a].size, 2) for a in starts}

    def owner(addr):
        i = bisect.bisect_right(starts, addr) - 1
        if i >= 0 and addr < ends[starts[i]]:
            return starts[i]
        return None

    pushes = {}
    subs = {}
    constants = {}  # (function, register): value, as far as it is known
    popped = {}  # registers the function's latest pop loaded (a return address)
    for line in out.splitlines():
        m = INSN_RE.match(line)
        if not m:
            continue
        addr, mnemonic, raw = int(m.group(1), 16), m.group(2), m.group(3)
        operands = raw.split("@")[0].strip()  # without objdump's comment
        fa = owner(addr)
        if fa is None or mnemonic.startswith("."):
            continue
        f = functions[fa]
        just_popped = popped.pop(fa, set())
        if mnemonic == "pop":
            popped[fa] = set(operands.strip("{} ").replace(" ", "").split(","))
        elif mnemonic == "add" and operands.startswith("sp, #"):
            popped[fa] = just_popped  # varargs epilogue: pop {r3}; add sp, #8; bx r3
        track_constant(constants, fa, mnemonic, operands, raw, elf)
        if mnemonic == "push":
            pushes[fa] = pushes.get(fa, 0) + 4 * register_count(operands)
        elif mnemonic in ("sub", "subs") and re.match(r"sp, (sp, )?#\d+", operands):
            subs[fa] = subs.get(fa, 0) + int(re.search(r"#(\d+)", operands).group(1))
        elif mnemonic in ("add", "adds") and re.match(r"sp, (sp, )?#-\d+", operands):
            subs[fa] = subs.get(fa, 0) + int(re.search(r"#-(\d+)", operands).group(1))
        elif mnemonic == "add" and re.match(r"sp, (sp, )?r\d+$", operands):
            # a frame too large for `sub sp, #n`: the register holds -size
            # (allocation) or +size (release), loaded or built just before
            value = constants.get((fa, operands.split(",")[-1].strip()))
            if value is None:
                f.frame_note = "stack pointer moved by a register of unknown value"
                f.uncertain = True
            elif value & 0x80000000:
                subs[fa] = subs.get(fa, 0) + (0x100000000 - value)
        elif mnemonic == "mov" and re.match(r"sp, r\d+$", operands) and operands != "sp, r7":
            f.dynamic = True
            f.frame_note = "stack pointer set from a register"
        elif mnemonic == "bx" and (operands == "lr" or operands in just_popped):
            pass  # return
        elif mnemonic in ("blx", "bx") or (mnemonic == "mov" and operands.startswith("pc,")):
            f.indirect = True
        elif re.match(r"^b(l|eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.n|\.w)?$", mnemonic):
            bm = BRANCH_TARGET_RE.match(operands)
            if not bm:
                continue
            target = int(bm.group(1), 16)
            ta = owner(target)
            if ta is not None and ta != fa:
                f.calls.add(ta)  # a call, or a tail call into another function
            elif mnemonic == "bl" and ta is None:
                f.unknown_calls.add(bm.group(2))
    for fa, f in functions.items():
        f.code_frame = pushes.get(fa, 0) + subs.get(fa, 0)
        f.frame = f.code_frame


def address_taken(elf, functions):
    """Functions whose address the image holds outside the vector table: the
    possible targets of indirect calls."""
    starts = set(functions)
    taken = set()
    for s in elf.sections:
        if not s.alloc or s.nobits or s.name == ".isr_vector":
            continue
        base = s.offset
        for off in range((4 - s.addr % 4) % 4, s.size - 3, 4):
            w = struct.unpack_from("<I", elf.data, base + off)[0]
            if w & 1 and (w & ~1) in starts:
                taken.add(w & ~1)
    return taken


def demangle(functions, objdump):
    """Readable names (c++filt beside objdump); mangled ones if it is missing."""
    names = sorted({n for f in functions.values() for n in f.names if n.startswith("_Z")})
    if not names:
        return
    head, tail = os.path.split(objdump)
    cxxfilt = os.path.join(head, tail.replace("objdump", "c++filt"))
    try:
        out = subprocess.run([cxxfilt], input="\n".join(names) + "\n", check=True,
                             capture_output=True, text=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return
    if len(out) != len(names):
        return
    readable = dict(zip(names, out))
    for f in functions.values():
        f.names = [readable.get(n, n) for n in f.names]


# --------------------------------------------------------------------------- depth


class StackAnalysis:
    def __init__(self, functions, library_targets, all_targets):
        self.functions = functions
        self.library_targets = library_targets
        self.all_targets = all_targets
        self.memo = {}
        self.cycles = []  # (path of addresses, through_indirect)

    def callees(self, f):
        """(address, via_indirect) of every function f may call."""
        result = [(c, False) for c in sorted(f.calls)]
        if f.indirect:
            targets = self.all_targets if f.from_compiler else self.library_targets
            result += [(t, True) for t in sorted(targets) if t not in f.calls]
        return result

    def deepest(self, addr, stack=None, via=None):
        """(depth, path) of the deepest call chain from addr."""
        if addr in self.memo:
            return self.memo[addr]
        stack = stack if stack is not None else []
        via = via if via is not None else []
        f = self.functions[addr]
        stack.append(addr)
        best = (0, [])
        for c, indirect in self.callees(f):
            if c in stack:
                i = stack.index(c)
                cycle = stack[i:] + [c]
                through_indirect = indirect or any(via[i:])  # via[j]: edge stack[j] -> stack[j+1]
                key = (tuple(sorted(set(cycle))), through_indirect)
                if key not in {(tuple(sorted(set(p))), t) for p, t in self.cycles}:
                    self.cycles.append((cycle, through_indirect))
                continue
            via.append(indirect)
            d, p = self.deepest(c, stack, via)
            via.pop()
            if d > best[0] or (d == best[0] and not best[1]):
                best = (d, p)
        stack.pop()
        extra = UNKNOWN_CALLEE_ESTIMATE if f.unknown_calls else 0
        result = (f.frame + max(best[0], extra), [addr] + best[1])
        self.memo[addr] = result
        return result

    def reachable(self, roots):
        seen = set()
        todo = list(roots)
        while todo:
            a = todo.pop()
            if a in seen:
                continue
            seen.add(a)
            todo.extend(c for c, _ in self.callees(self.functions[a]))
        return seen


# --------------------------------------------------------------------------- report


def kb(n):
    return f"{n:,} B"


def room(n):
    return f"{kb(n)} free" if n >= 0 else f"{kb(-n)} OVER"


def percent(n, of):
    return f"{100.0 * n / of:.1f}%"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--elf", required=True, help="the linked image (supervisor.elf)")
    ap.add_argument("--map", help="the linker map (default: the ELF's name with .map)")
    ap.add_argument("--objects", action="append", default=[],
                    help="directory searched for .su and .ci files (repeatable; "
                         "default: the ELF's directory)")
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--report", help="also write the report to this file")
    ap.add_argument("--flash-size", type=int, default=64 * 1024)
    ap.add_argument("--ram-size", type=int, default=8 * 1024)
    ap.add_argument("--main-root", default=DEFAULT_MAIN_ROOT,
                    help="entry of the main line of execution (default Reset_Handler)")
    ap.add_argument("--level", action="append", metavar="HANDLER[,HANDLER...]",
                    help="one interrupt nesting level: handlers that preempt the levels "
                         "before it but not one another (repeatable, innermost last; "
                         "default EXTI4_15_IRQHandler, then SysTick_Handler,"
                         "I2C1_IRQHandler,USART1_IRQHandler)")
    args = ap.parse_args(argv)

    try:
        lines, problems = build_report(args)
    except ReportError as e:
        lines, problems = [f"memory report: {e}"], [str(e)]
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    if args.report:
        with open(args.report, "w", encoding="utf-8") as f:
            f.write(text)
    if problems:
        sys.stderr.write("memreport: the image does not pass: " + "; ".join(problems) + "\n")
        return 1
    return 0


def build_report(args):
    problems = []
    warnings = []
    out = []
    elf = Elf(args.elf)
    elf.path = args.elf
    map_path = args.map or os.path.splitext(args.elf)[0] + ".map"
    object_dirs = args.objects or [os.path.dirname(os.path.abspath(args.elf))]
    levels = [[n.strip() for n in lvl.split(",") if n.strip()] for lvl in args.level] \
        if args.level else DEFAULT_LEVELS

    # ---- flash and static RAM
    mem = memory_usage(elf)
    linkmap = parse_map(map_path)

    # ---- stack data
    functions, globals_, locals_ = build_function_table(elf)
    analyse_code(elf, functions, args.objdump)
    su_files = find_files(object_dirs, ".su")
    ci_files = find_files(object_dirs, ".ci")
    if not ci_files:
        raise ReportError("no .ci call graph files under " + ", ".join(object_dirs) +
                          " (compile with -fcallgraph-info=su)")
    su = read_su(su_files)
    nodes, edges = read_ci(ci_files)
    for title, info in nodes.items():
        if info is None:
            continue
        # The .ci label carries the node's own .su figure; the .su file is
        # keyed by source position, which a constructor or destructor shares
        # with its variants, so it is only the fallback.
        location, frame, qualifier = info
        if frame is None:
            if location not in su:
                continue
            frame, qualifier = su[location]
        for addr in resolve_title(title, globals_, locals_):
            f = functions[addr]
            if f.from_compiler:
                frame = max(frame, f.frame)  # two functions with one name: the larger
            f.frame = frame
            f.from_compiler = True
            f.dynamic = qualifier == "dynamic"
            f.frame_note = "dynamic size, unbounded" if f.dynamic else (
                "dynamic size, bounded" if qualifier.startswith("dynamic") else "")
    dropped_edges = set()
    for src, dst in edges:
        src_addrs = resolve_title(src, globals_, locals_)
        if not src_addrs:
            continue  # a function the linker dropped or that was inlined everywhere
        if dst == "__indirect_call":
            for a in src_addrs:
                functions[a].indirect = True
            continue
        dst_addrs = resolve_title(dst, globals_, locals_)
        if not dst_addrs:
            # The linker resolves every call the code makes, so a callee the
            # image lacks is a call a later optimisation removed (GCC records
            # library calls, e.g. __aeabi_idiv, before it knows the operands
            # are unsigned).
            dropped_edges.add(dst)
            continue
        for a in src_addrs:
            functions[a].calls.update(dst_addrs)

    compiled = [f for f in functions.values() if f.from_compiler and not f.dynamic]
    agreeing = sum(1 for f in compiled if f.code_frame == f.frame)
    demangle(functions, args.objdump)

    taken = address_taken(elf, functions)
    library_taken = {a for a in taken if not functions[a].from_compiler}
    analysis = StackAnalysis(functions, library_taken, taken)

    def root(name):
        addr = globals_.get(name)
        if addr is None:
            raise ReportError(f"{name} is not in the image")
        return addr

    main_addr = root(args.main_root)
    level_roots = [[(n, root(n)) for n in lvl] for lvl in levels]

    # Handlers a module defines that the nesting model does not place.
    vectors = elf.section(".isr_vector")
    default_addr = globals_.get("Default_Handler")
    modelled = {a for lvl in level_roots for _, a in lvl} | {main_addr}
    unplaced = []
    if vectors is not None:
        for i in range(2, vectors.size // 4):
            w = struct.unpack_from("<I", elf.data, vectors.offset + 4 * i)[0]
            a = w & ~1
            if w and a in functions and a != default_addr and a not in modelled:
                unplaced.append(functions[a].name)
    if unplaced and level_roots:
        for name in sorted(set(unplaced)):
            level_roots[-1].append((name, root(name)))
        warnings.append("handlers outside the nesting model, counted with the last level: " +
                        ", ".join(sorted(set(unplaced))))

    # A handler defined without extern "C" gets a C++ name: the vector keeps
    # the default handler and the definition is never called.
    if default_addr is not None:
        handler_names = {n for n in functions[default_addr].names if n != "Default_Handler"}
        handler_names |= {n for lvl in levels for n in lvl}
        mangled = {f"_Z{len(n)}{n}v": n for n in handler_names}
        # the linker drops such a function as unused: look in the map's
        # discarded sections as well as in the image
        present = {sym.name for sym in elf.symbols if sym.is_func}
        for name in sorted(mangled):
            if name in present or re.search(r"\.text\." + name + r"\b", linkmap["discarded"]):
                problems.append(f"{mangled[name]} is defined as a C++ function; the vector "
                                f"table only calls it if it is declared extern \"C\"")

    main_depth, main_path = analysis.deepest(main_addr)
    level_results = []
    for lvl in level_roots:
        results = [(name, *analysis.deepest(a)) for name, a in lvl]
        level_results.append(results)
    stack_total = main_depth + sum(max(d for _, d, _ in r) for r in level_results) \
        + EXCEPTION_FRAME * len(level_results)

    all_roots = [main_addr] + [a for lvl in level_roots for _, a in lvl]
    reached = analysis.reachable(all_roots)

    # ---- checks
    ram_total = mem["ram"] + stack_total
    if mem["flash"] > args.flash_size:
        problems.append(f"flash {mem['flash']} B exceeds {args.flash_size} B")
    if ram_total > args.ram_size:
        problems.append(f"static RAM {mem['ram']} B + worst-case stack {stack_total} B = "
                        f"{ram_total} B exceeds {args.ram_size} B")
    func_names = {n for f in functions.values() for n in f.names}
    float_io = [s for s in FLOAT_IO_SYMBOLS
                if s in func_names or re.search(r"\.text\." + re.escape(s) + r"\b", linkmap["memory_map"])]
    if float_io:
        problems.append("floating point printf/scanf linked in (" + ", ".join(float_io) +
                        "): build with -DPICOLIBC_INTEGER_PRINTF_SCANF on the link line")
    heap = [s for s in HEAP_SYMBOLS if s in func_names]
    if heap:
        problems.append("a heap allocator is linked in (" + ", ".join(heap) + ")")
    direct_cycles = [c for c, through in analysis.cycles if not through and set(c) & reached]
    indirect_cycles = [c for c, through in analysis.cycles if through and set(c) & reached]
    if direct_cycles:
        problems.append("recursion makes the stack depth unbounded: " +
                        "; ".join(" -> ".join(functions[a].name for a in c) for c in direct_cycles))
    unbounded = sorted(functions[a].name for a in reached if functions[a].dynamic)
    if unbounded:
        problems.append("stack frames of unbounded size: " + ", ".join(unbounded))

    # ---- text
    def path_text(path):
        return " > ".join(f"{functions[a].name} {functions[a].frame}" for a in path)

    out.append(f"Memory report: {os.path.basename(args.elf)} "
               f"(STM32F058: {args.flash_size // 1024} KB flash at 0x{FLASH_ORIGIN:08X}, "
               f"{args.ram_size // 1024} KB RAM at 0x{RAM_ORIGIN:08X})")
    out.append("")
    out.append(f"Flash: {kb(mem['flash'])} of {kb(args.flash_size)} "
               f"({percent(mem['flash'], args.flash_size)}), "
               f"{room(args.flash_size - mem['flash'])}; image ends at 0x{mem['flash_end']:08X}")
    for name, size in mem["flash_sections"]:
        out.append(f"  {name:<28} {size:>7,}")
    out.append("")
    out.append(f"Static RAM: {kb(mem['ram'])} of {kb(args.ram_size)} "
               f"({percent(mem['ram'], args.ram_size)})")
    for name, size in mem["ram_sections"]:
        out.append(f"  {name:<28} {size:>7,}")
    out.append("")
    out.append("Flash by input (bytes):")
    for group, size in sorted(linkmap["flash"].items(), key=lambda kv: (-kv[1], kv[0]))[:25]:
        ram = linkmap["ram"].get(group, 0)
        out.append(f"  {group:<48} {size:>7,}" + (f"   RAM {ram:,}" if ram else ""))
    ram_only = {g: s for g, s in linkmap["ram"].items() if g not in linkmap["flash"]}
    for group, size in sorted(ram_only.items(), key=lambda kv: (-kv[1], kv[0])):
        out.append(f"  {group:<48} {'':>7}   RAM {size:,}")
    out.append("")

    out.append("Worst-case stack (bytes; each path: function frame > ...):")
    out.append(f"  main line, from {args.main_root}: {main_depth}")
    out.append(f"    {path_text(main_path)}")
    level_names = ["pin interrupt" if lvl == ["EXTI4_15_IRQHandler"] else
                   "priority-0 handlers (do not preempt one another)"
                   if set(lvl) == {"SysTick_Handler", "I2C1_IRQHandler", "USART1_IRQHandler"}
                   else "nesting level" for lvl in levels]
    for title, results in zip(level_names, level_results):
        deepest = max(d for _, d, _ in results)
        out.append(f"  + {title}: {deepest}")
        for name, d, p in results:
            mark = " (default handler)" if functions[p[0]].address == default_addr else ""
            out.append(f"    {name} {d}{mark}: {path_text(p)}")
    out.append(f"  + exception entry: {len(level_results)} x {EXCEPTION_FRAME} "
               f"(8 stacked words + 4 for 8-byte alignment)")
    out.append(f"  = worst-case stack: {stack_total}")
    out.append("")
    out.append(f"Static RAM + worst-case stack: {kb(ram_total)} of {kb(args.ram_size)} "
               f"({percent(ram_total, args.ram_size)}), {room(args.ram_size - ram_total)}")
    out.append("")

    lib = sorted((functions[a] for a in reached if not functions[a].from_compiler),
                 key=lambda f: f.name)
    if lib:
        out.append("Library functions on these paths: no compiler stack data, frames measured")
        out.append("from their code (every push and `sub sp` in the function added up; the same")
        out.append(f"measure matches the compiler's figure for {agreeing} of {len(compiled)} "
                   "firmware functions):")
        for f in lib:
            note = f" ({f.frame_note})" if f.frame_note else ""
            ind = ", indirect calls" if f.indirect else ""
            out.append(f"  {f.name:<32} {f.frame:>4}{ind}{note}")
        out.append("")
    indirect = sorted(functions[a].name for a in reached if functions[a].indirect)
    if indirect:
        out.append("Indirect calls (counted as a call to the deepest possible target):")
        out.append("  from: " + ", ".join(indirect))
        out.append("  targets from firmware code: every function whose address the image holds: " +
                   (", ".join(sorted(functions[a].name for a in taken)) or "none"))
        out.append("  targets from library code: such functions of the libraries: " +
                   (", ".join(sorted(functions[a].name for a in library_taken)) or "none"))
        out.append("")
    if indirect_cycles:
        out.append("Possible recursion through indirect calls (each counted once around):")
        for c in indirect_cycles:
            out.append("  " + " -> ".join(functions[a].name for a in c))
        out.append("")
    uncertain = sorted(functions[a].name for a in reached
                       if functions[a].uncertain and not functions[a].from_compiler)
    if uncertain:
        warnings.append("frames measured from code that may be larger (stack pointer moved "
                        "by a register of unknown value): " + ", ".join(uncertain))
    unknown = sorted({n for a in reached for n in functions[a].unknown_calls})
    if unknown:
        warnings.append(f"calls into code outside any function symbol, estimated "
                        f"{UNKNOWN_CALLEE_ESTIMATE} B each: " + ", ".join(unknown))
    if dropped_edges:
        out.append("Calls in the compiler's call graph that the image no longer makes: " +
                   ", ".join(sorted(dropped_edges)))
    printf = linkmap["vfprintf"] or next(
        (v for v in ["__i_vfprintf"] + FLOAT_IO_SYMBOLS[:2] if v in func_names), None)
    if printf:
        out.append(f"printf: vfprintf = {printf}" +
                   (" (integer only)" if printf == "__i_vfprintf" else ""))
    else:
        out.append("printf: not linked in")
    for w in warnings:
        out.append("warning: " + w)
    out.append("")
    out.append("Result: " + ("OK" if not problems else "FAILED: " + "; ".join(problems)))
    return out, problems


if __name__ == "__main__":
    sys.exit(main())
