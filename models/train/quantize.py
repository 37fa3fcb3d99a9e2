"""8-bit weights for an exported stem file, the activations staying float.

ONNX Runtime's dynamic quantisation: each dense layer becomes DynamicQuantizeMatMul and
each LSTM DynamicQuantizeLSTM (its com.microsoft operators, part of the CPU build). They
quantise their float input to 8 bits on the fly, multiply with 8-bit weights in integers
and hand back float, so the file keeps its float input and output. Weights get one scale
per output column. Dense layers store them as uint8 around a zero point of their own: on
CPUs without VNNI, ONNX Runtime multiplies uint8 activations with int8 weights in 16-bit
sums that can saturate, and uint8 with uint8 it does not (int8 dense weights left an
error 32 dB under the output, uint8 ones 48 dB). The LSTM operator takes int8 weights only (symmetric, zero point 0).

The file must have its weights as initializers feeding the operators directly (an export
with constant folding); every other node is kept as it is.
"""
import os

import numpy as np
import onnx
from onnx import helper, numpy_helper

DOMAIN = "com.microsoft"


def per_column(w, axes, unsigned):
    """(quantised w, scale, zero point), one scale per index of the axes not in `axes`."""
    if unsigned:
        lo = np.minimum(w.min(axis=axes, keepdims=True), 0.0)
        hi = np.maximum(w.max(axis=axes, keepdims=True), 0.0)
        scale = np.maximum((hi - lo) / 255.0, 1e-12)
        zero = np.clip(np.round(-lo / scale), 0, 255)
        q = np.clip(np.round(w / scale) + zero, 0, 255)
        return q.astype(np.uint8), scale.astype(np.float32), zero.astype(np.uint8)
    scale = np.maximum(np.abs(w).max(axis=axes, keepdims=True) / 127.0, 1e-12)
    q = np.clip(np.round(w / scale), -127, 127)
    return q.astype(np.int8), scale.astype(np.float32), np.zeros(scale.shape, np.int8)


def quantize(src, dst):
    """Writes to dst the file src with 8-bit weights in its dense and LSTM layers. Gives
    the number of layers replaced."""
    model = onnx.load(src)
    graph = model.graph
    weights = {t.name: t for t in graph.initializer}
    added, used = [], set()

    def const(name, value):
        added.append(numpy_helper.from_array(np.ascontiguousarray(value), name))
        return name

    def quantised(name, w, axes, unsigned):
        """The three inputs that stand for weight `name` (w, laid out as the operator wants
        it): 8-bit values, one scale and one zero point per output column."""
        q, scale, zero = per_column(w, axes, unsigned)
        shape = (-1,) if w.ndim == 2 else (w.shape[0], -1)  # an LSTM's: per direction
        used.add(name)
        return [const(name + "_q8", q), const(name + "_scale", scale.reshape(shape)),
                const(name + "_zero", zero.reshape(shape))]

    def rewrite(node):
        """node's 8-bit replacement, or None for a node that stays as it is."""
        if len(node.input) < 2 or node.input[1] not in weights:
            return None
        if node.op_type in ("MatMul", "Gemm"):
            w = numpy_helper.to_array(weights[node.input[1]])
            bias = []
            if node.op_type == "Gemm":
                attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
                if attrs.get("alpha", 1.0) != 1.0 or attrs.get("beta", 1.0) != 1.0 or attrs.get("transA", 0):
                    raise ValueError(f"{src}: Gemm {node.name} is not x W + b")
                w = w.T if attrs.get("transB", 0) else w
                bias = [b for b in node.input[2:3] if b]
            ins = [node.input[0]] + quantised(node.input[1], w, (0,), unsigned=True) + bias
            return helper.make_node("DynamicQuantizeMatMul", ins, list(node.output), name=node.name, domain=DOMAIN)
        if node.op_type == "LSTM":
            ins = list(node.input) + [""] * (8 - len(node.input))
            # W [dirs, 4 hidden, in] and R [dirs, 4 hidden, hidden], each transposed
            w, r = (quantised(n, numpy_helper.to_array(weights[n]).transpose(0, 2, 1), (1,), unsigned=False)
                    for n in ins[1:3])
            new = helper.make_node("DynamicQuantizeLSTM", [ins[0], w[0], r[0]] + ins[3:8] + w[1:] + r[1:],
                                   list(node.output), name=node.name, domain=DOMAIN)
            new.attribute.extend(node.attribute)
            return new
        return None

    nodes = [rewrite(node) or node for node in graph.node]
    replaced = sum(1 for n in nodes if n.domain == DOMAIN)
    kept = [t for t in graph.initializer if t.name not in used]
    del graph.node[:]
    graph.node.extend(nodes)
    del graph.initializer[:]
    graph.initializer.extend(kept + added)
    if not any(o.domain == DOMAIN for o in model.opset_import):
        model.opset_import.append(helper.make_opsetid(DOMAIN, 1))
    onnx.save(model, dst + ".tmp")
    os.replace(dst + ".tmp", dst)
    return replaced
