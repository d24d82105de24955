#!/usr/bin/python3
"""Tests of the field fine-tune's pieces (run by CTest with Debian's python3,
python3-torch and python3-onnx): starting from an exported, calibrated field
must start from exactly the function that was shipped, the extra loss weight
must fall on the cells beside the symbol and nowhere else, and the hold on the
line channels must pull them back to the start and leave channel 0 free.
"""
import os
import sys
import tempfile
import unittest

import onnx
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import calibrate_fields  # noqa: E402
import common  # noqa: E402
import train_fields as tf  # noqa: E402


def random_field(seed):
    """A field network with random weights and batch-norm statistics, so that
    a folded or misplaced batch norm shows in the output."""
    torch.manual_seed(seed)
    net = tf.FieldNet(4, 8, 12)
    with torch.no_grad():
        for m in net.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.uniform_(-0.5, 0.5)
                m.running_var.uniform_(0.5, 2.0)
                m.weight.uniform_(0.5, 1.5)
                m.bias.uniform_(-0.3, 0.3)
    return net.eval()


class StartFromExport(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.x = torch.rand(2, 1, 152, 360, generator=torch.Generator().manual_seed(7))

    def tearDown(self):
        self.tmp.cleanup()

    def export(self, net, name):
        path = os.path.join(self.tmp.name, name)
        common.export_onnx(net, torch.zeros(1, 1, 152, 360), path, ["input"], ["output"])
        return path

    def loaded(self, path, init_as=0.0):
        net = tf.FieldNet(4, 8, 12)
        common.load_onnx(net, path)
        if init_as > 0:
            tf.uncalibrate(net, init_as)
        return net.eval()

    def test_loaded_export_computes_what_was_exported(self):
        src = random_field(1)
        with torch.no_grad():
            want = src(self.x)
            got = self.loaded(self.export(src, "raw.onnx"))(self.x)
        self.assertLess(float((got - want).abs().max()), 1e-4)

    def test_uncalibrate_undoes_the_calibration(self):
        src = random_field(2)
        raw = self.export(src, "raw.onnx")
        model = onnx.load(raw)
        delta = calibrate_fields.logit(0.6) - calibrate_fields.logit(0.3)
        calibrate_fields.shift_ink_channel(model, delta)
        calibrated = os.path.join(self.tmp.name, "calibrated.onnx")
        onnx.save(model, calibrated)
        with torch.no_grad():
            want = src(self.x)
            shifted = self.loaded(calibrated)(self.x)
            back = self.loaded(calibrated, init_as=0.6)(self.x)
        # The calibration moves channel 0 only; undoing it gives the raw field back.
        self.assertAlmostEqual(float((want - shifted)[:, 0].mean()), delta, places=4)
        self.assertLess(float((shifted - want)[:, 1:].abs().max()), 1e-4)
        self.assertLess(float((back - want).abs().max()), 1e-4)

    def test_a_graph_of_another_network_is_refused(self):
        path = self.export(random_field(3), "raw.onnx")
        with self.assertRaises(AssertionError):
            common.load_onnx(tf.FieldNet(8, 8, 12), path)


class BesideTheSymbol(unittest.TestCase):
    def target(self):
        # One crop: ink on rows 30-39 and columns 50-89; the second crop is bare.
        t = torch.zeros(2, 3, 76, 180)
        t[0, 0, 30:40:2, 50:90:2] = 1.0
        t[0, 1, 39, 50:90] = 1.0
        t[0, 2, 30, 50:90] = 0.6
        return t

    def test_the_ring_outside_the_box_within_reach(self):
        b = tf.beside_symbol(self.target(), 12)
        self.assertTrue(bool(b[0, 35, 40]))     # ten cells before the first column
        self.assertTrue(bool(b[0, 20, 70]))     # ten rows above
        self.assertFalse(bool(b[0, 35, 35]))    # fifteen cells away: out of reach
        self.assertFalse(bool(b[0, 35, 70]))    # inside the symbol's box, between two rows of ink
        self.assertFalse(bool(b[0, 30, 50]))    # on the symbol
        self.assertFalse(bool(b[1].any()))      # a bare crop has no symbol to be beside

    def test_only_channel_zero_beside_the_symbol_weighs_more(self):
        t = self.target().double()  # in double, a loss difference of one cell is exact enough to compare
        zero = torch.zeros_like(t)

        def extra(channel, y, x, weight):
            """What one false peak at (y, x) adds to the loss."""
            logits = zero.clone()
            logits[0, channel, y, x] = 5.0
            return float(tf.loss_fn(logits, t, beside_weight=weight) - tf.loss_fn(zero, t, beside_weight=weight))

        # A false channel-0 peak beside the symbol costs four times one far from it;
        self.assertAlmostEqual(extra(0, 35, 40, 4.0) / extra(0, 70, 170, 4.0), 4.0, places=6)
        # the other channels, and weight 1, stay as they were.
        self.assertAlmostEqual(extra(1, 35, 40, 4.0), extra(1, 35, 40, 1.0), places=7)
        self.assertAlmostEqual(extra(0, 35, 40, 1.0), extra(0, 70, 170, 1.0), places=7)


class KeepTheLineChannels(unittest.TestCase):
    def grad(self, logits, start, weight):
        logits = logits.clone().requires_grad_(True)
        tf.keep_loss(logits, start, weight).backward()
        return logits.grad

    def test_pulls_channels_one_and_two_back_to_the_start_and_leaves_channel_zero(self):
        g = torch.Generator().manual_seed(5)
        start = torch.randn(2, 3, 8, 8, generator=g)
        # Where the network still answers as it started, nothing pulls;
        self.assertLess(float(self.grad(start, start, 2.0).abs().max()), 1e-7)
        # a finder drawn where the start saw none is pushed down, a lost one up,
        moved = start.clone()
        moved[0, 1, 3, 3] += 4.0
        moved[1, 2, 5, 5] -= 4.0
        grad = self.grad(moved, start, 2.0)
        self.assertGreater(float(grad[0, 1, 3, 3]), 0.0)
        self.assertLess(float(grad[1, 2, 5, 5]), 0.0)
        # and channel 0, the one being tuned, is free.
        moved[:, 0] += 3.0
        self.assertEqual(float(self.grad(moved, start, 2.0)[:, 0].abs().max()), 0.0)
        self.assertEqual(float(tf.keep_loss(moved, start, 0.0)), 0.0)


if __name__ == "__main__":
    unittest.main()
