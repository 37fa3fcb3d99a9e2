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
    added, used, nodes = [], set(), []

    def const(name, value):
        added.append(numpy_helper.from_array(np.ascontiguousarray(value), name))
        return name

    def dense(node, w, bias):
        """DynamicQuantizeMatMul of node's input and w [in, out] (+ bias)."""
        q, scale, zero = per_column(w, (0,), unsigned=True)
        name = node.input[1]
        ins = [node.input[0], const(name + "_q8", q), const(name + "_scale", scale.reshape(-1)),
               const(name + "_zero", zero.reshape(-1))] + ([bias] if bias else [])
        return helper.make_node("DynamicQuantizeMatMul", ins, list(node.output), name=node.name, domain=DOMAIN)

    for node in graph.node:
        w_name = node.input[1] if len(node.input) > 1 else None
        if w_name not in weights:
            nodes.append(node)
            continue
        w = numpy_helper.to_array(weights[w_name])
        if node.op_type == "MatMul":
            nodes.append(dense(node, w, None))
        elif node.op_type == "Gemm":
            attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
            if attrs.get("alpha", 1.0) != 1.0 or attrs.get("beta", 1.0) != 1.0 or attrs.get("transA", 0):
                raise ValueError(f"{src}: Gemm {node.name} is not x W + b")
            nodes.append(dense(node, w.T if attrs.get("transB", 0) else w, node.input[2] if len(node.input) > 2
                               else None))
        elif node.op_type == "LSTM":
            ins = list(node.input) + [""] * (8 - len(node.input))
            extra = []
            for name in ins[1:3]:  # W [dirs, 4 hidden, in] and R [dirs, 4 hidden, hidden], transposed
                q, scale, zero = per_column(numpy_helper.to_array(weights[name]).transpose(0, 2, 1), (1,),
                                            unsigned=False)
                dirs = q.shape[0]
                extra.append((const(name + "_q8", q), const(name + "_scale", scale.reshape(dirs, -1)),
                              const(name + "_zero", zero.reshape(dirs, -1))))
                used.add(name)
            (w_q, w_s, w_z), (r_q, r_s, r_z) = extra
            new = helper.make_node("DynamicQuantizeLSTM", [ins[0], w_q, r_q] + ins[3:8] + [w_s, w_z, r_s, r_z],
                                   list(node.output), name=node.name, domain=DOMAIN)
            new.attribute.extend(node.attribute)
            nodes.append(new)
            continue
        else:
            nodes.append(node)
            continue
        used.add(w_name)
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
