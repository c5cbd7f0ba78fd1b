#!/usr/bin/python3
"""Writes the small ONNX graph the wrapper's tests run.

  y          = x @ W + b            x: float [N, 3], W: [3, 2], b: [2]
  next_steps = steps + 1            steps: int64 [K]
  ids_scaled = ids * 3              ids: int32 [K]

with the custom metadata window_size = "65" and feat_dim = "128".
Usage: make_test_model.py OUTPUT.onnx
"""
import sys

import numpy as np
from onnx import TensorProto, checker, helper, numpy_helper, save


def build():
    weights = numpy_helper.from_array(
        np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]], dtype=np.float32), name="W")
    bias = numpy_helper.from_array(np.array([0.5, -1.0], dtype=np.float32), name="b")
    one = numpy_helper.from_array(np.array([1], dtype=np.int64), name="one")
    three = numpy_helper.from_array(np.array([3], dtype=np.int32), name="three")

    nodes = [
        helper.make_node("MatMul", ["x", "W"], ["xw"]),
        helper.make_node("Add", ["xw", "b"], ["y"]),
        helper.make_node("Add", ["steps", "one"], ["next_steps"]),
        helper.make_node("Mul", ["ids", "three"], ["ids_scaled"]),
    ]
    graph = helper.make_graph(
        nodes,
        "tamsu_test",
        inputs=[
            helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3]),
            helper.make_tensor_value_info("steps", TensorProto.INT64, ["K"]),
            helper.make_tensor_value_info("ids", TensorProto.INT32, ["K"]),
        ],
        outputs=[
            helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 2]),
            helper.make_tensor_value_info("next_steps", TensorProto.INT64, ["K"]),
            helper.make_tensor_value_info("ids_scaled", TensorProto.INT32, ["K"]),
        ],
        initializer=[weights, bias, one, three],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="tamsu-tests")
    helper.set_model_props(model, {"window_size": "65", "feat_dim": "128"})
    checker.check_model(model)
    return model


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_model.py OUTPUT.onnx")
    save(build(), sys.argv[1])


if __name__ == "__main__":
    main()
