"""The report's quality figures on fixtures whose answer is known by hand."""

import numpy as np
import pytest

import kapy

REGIONS = np.array([[1, 1, 2, 2],
                    [1, 1, 2, 2],
                    [3, 3, 3, 2]])


@pytest.mark.parametrize(("segments", "expected"), [
    (REGIONS * 7, 1.0),                                  # the regions themselves, relabelled
    (np.arange(12).reshape(3, 4), 1.0),                  # one pixel per segment
    (np.ones((3, 4), int), 5 / 12),                      # one segment: the largest region's share
    (np.array([[1, 1, 1, 1], [1, 1, 1, 1], [2, 2, 2, 2]]), (4 + 3) / 12),  # top rows cross regions 1 and 2
])
def test_achievable_segmentation_accuracy(segments, expected):
    assert kapy.achievable_segmentation_accuracy(segments, REGIONS) == pytest.approx(expected)


def test_block_segmentation_covers_the_image_with_about_the_requested_count():
    blocks = kapy.block_segmentation(48, 48, 64)
    assert np.array_equal(np.unique(blocks), np.arange(1, 65))
    assert np.all(np.bincount(blocks.ravel())[1:] == 36)


def test_psnr_and_rmse_on_known_errors():
    reference = np.full((4, 4, 2), 0.5)
    reference[0, 0, 0] = 1.0                              # peak 1
    estimate = reference + 0.01
    assert kapy.psnr(reference, estimate) == pytest.approx(40.0)
    assert kapy.psnr(reference, reference) == float("inf")
    assert kapy.abundance_rmse(reference, estimate) == pytest.approx(0.01)
    with pytest.raises(ValueError, match=r"psnr: reference has shape \(4, 4, 2\) but estimate has shape \(4, 4\)"):
        kapy.psnr(reference, estimate[:, :, 0])


def test_psnr_over_a_mask_counts_its_pixels_alone_across_blocks_of_rows():
    rng = np.random.default_rng(0)
    reference = rng.uniform(0.1, 0.9, (150, 7, 3)).astype(np.float32)  # past one block of rows
    estimate = reference + rng.normal(0.0, 0.01, reference.shape).astype(np.float32)
    mask = rng.random((150, 7)) < 0.7
    estimate[~mask] = 100.0
    inside = reference[mask].astype(np.float64), estimate[mask].astype(np.float64)
    expected = 10 * np.log10(np.abs(inside[0]).max() ** 2 / np.mean((inside[0] - inside[1]) ** 2))
    assert kapy.psnr(reference, estimate, mask=mask) == pytest.approx(expected, rel=1e-12)
    with pytest.raises(ValueError, match=r"psnr: mask has shape \(7, 150\), not the leading part"):
        kapy.psnr(reference, estimate, mask=mask.T)
